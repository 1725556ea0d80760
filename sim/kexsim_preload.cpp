// libombrix-kexsim.so: loaded with LD_PRELOAD, it serves the kernel
// extension device from the simulator's engine. Opens of the device path,
// and writes and closes of the descriptors it handed out, go to the engine;
// everything else goes straight on to the C library. Nothing happens at load
// time: the engine wakes at the first open of the device.
// The C library's inline open wrappers would clash with these definitions.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

#include "sim/sim_engine.h"

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);

// The next definition of a symbol, looked up once.
template <typename Fn>
Fn next(const char* name, std::atomic<Fn>& slot) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<OpenFn> gOpen, gOpen64;
std::atomic<OpenatFn> gOpenat, gOpenat64;
std::atomic<Open2Fn> gOpen2, gOpen64_2;
std::atomic<Openat2Fn> gOpenat2, gOpenat64_2;
std::atomic<WriteFn> gWrite;
std::atomic<CloseFn> gClose;

// The mode argument that follows the flags of an open that may create a
// file; 0 for any other open, which has none.
mode_t modeOf(int flags, va_list ap) {
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return creates ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int missing() {
  errno = ENOSYS;
  return -1;
}

// An open of the device path goes to the engine; any other goes on to the C
// library's function `name`, with the arguments it was given.
template <typename Fn, typename... Args>
int openVia(const char* path, int flags, const char* name, std::atomic<Fn>& slot, Args... args) {
  if (ombrix::sim::simIsDevicePath(path)) return ombrix::sim::simOpenDevice(flags);
  Fn fn = next(name, slot);
  return fn != nullptr ? fn(args...) : missing();
}

}  // namespace

#define OMBRIX_INTERPOSE __attribute__((visibility("default")))

extern "C" {

OMBRIX_INTERPOSE int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openVia(path, flags, "open", gOpen, path, flags, mode);
}

OMBRIX_INTERPOSE int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openVia(path, flags, "open64", gOpen64, path, flags, mode);
}

OMBRIX_INTERPOSE int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openVia(path, flags, "openat", gOpenat, dirfd, path, flags, mode);
}

OMBRIX_INTERPOSE int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return openVia(path, flags, "openat64", gOpenat64, dirfd, path, flags, mode);
}

OMBRIX_INTERPOSE int __open_2(const char* path, int flags) {
  return openVia(path, flags, "__open_2", gOpen2, path, flags);
}

OMBRIX_INTERPOSE int __open64_2(const char* path, int flags) {
  return openVia(path, flags, "__open64_2", gOpen64_2, path, flags);
}

OMBRIX_INTERPOSE int __openat_2(int dirfd, const char* path, int flags) {
  return openVia(path, flags, "__openat_2", gOpenat2, dirfd, path, flags);
}

OMBRIX_INTERPOSE int __openat64_2(int dirfd, const char* path, int flags) {
  return openVia(path, flags, "__openat64_2", gOpenat64_2, dirfd, path, flags);
}

OMBRIX_INTERPOSE ssize_t write(int fd, const void* buffer, size_t length) {
  if (ombrix::sim::simIsDeviceFd(fd)) return ombrix::sim::simWriteDevice(fd, buffer, length);
  WriteFn fn = next("write", gWrite);
  return fn != nullptr ? fn(fd, buffer, length) : missing();
}

OMBRIX_INTERPOSE int close(int fd) {
  ombrix::sim::simForgetDevice(fd);
  CloseFn fn = next("close", gClose);
  return fn != nullptr ? fn(fd) : missing();
}

}  // extern "C"
