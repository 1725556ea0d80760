// The platform simulator's engine: the kernel extension device and the
// hypervisor behind it, answering from the machine file named by
// OMBRIX_SIM_MACHINE. The preload library (libombrix-kexsim.so) routes the
// device's open, write and close here; unit tests call the same functions.
//
// Environment:
//   OMBRIX_SIM_MACHINE  the machine file; without it the device is missing.
//   OMBRIX_SIM_CALLS    optional file that holds this process's count of
//                       executed commands, as decimal text.
//   OMBRIX_ROOT         moves the device path like every fixed path; the
//                       partition configuration file under it names the
//                       partition the process runs in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "device/kexcmd.h"

namespace ombrix::sim {

// True when path names the device (the resolved /dev/ombrix).
bool simIsDevicePath(const char* path);

// Opens the device: a real descriptor of the simulator's, or -1 with errno
// ENOENT when there is no machine or the machine says the device is missing.
int simOpenDevice(int flags);

// True when fd was returned by simOpenDevice and is still open.
bool simIsDeviceFd(int fd) noexcept;

// A write to the device: a 72-byte KEXCMD is executed and 0 returned; any
// other length fails with EINVAL.
ssize_t simWriteDevice(int fd, const void* buffer, std::size_t length);

// Forgets the descriptor; the caller closes it.
void simForgetDevice(int fd) noexcept;

// Executes one command block in place.
void simExecute(KEXCMD& cmd);

// Commands executed by this process.
std::uint64_t simCallCount() noexcept;

// The simulator's clock: the shared monotonic timebase, or a fixed value set
// for tests (0 returns to the live clock).
std::uint64_t simNow() noexcept;
void simSetClock(std::uint64_t timebase) noexcept;

// Checks the machine file, and the partition the process runs in, now
// instead of waiting for the next check; returns 0 when a machine is
// loaded, otherwise 1 with the reason.
int simReload(std::string* error = nullptr);

}  // namespace ombrix::sim
