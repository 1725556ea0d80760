// Counting events on the partition's processors with perf_event_open: one
// event group per processor, led by its first event that opens, enabled and
// disabled together and read in one read. Nothing is started: the
// descriptors stay open from one counting window to the next.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ombrix {

// An event as perf_event_open takes it.
struct PerfCountEvent {
  std::uint32_t type;
  std::uint64_t config;
};

// The event of a code as `perf stat -e` names it: r<hex> for a raw code of
// the processor, or a generic software or hardware event's name ("cs",
// "faults", "cycles", ...). False for any other code.
bool perfCountEventOfCode(std::string_view code, PerfCountEvent& event);

// The processors of a kernel CPU list ("0-3,8,10-11"); false for a malformed
// list.
bool perfCountParseCpuList(std::string_view text, std::vector<int>& cpus);

// The partition's processors: those the kernel has online.
bool perfCountOnlineCpus(std::vector<int>& cpus);

// What opening or reading a group comes to.
enum PerfCountResult : int {
  kPerfCountOk = 0,
  kPerfCountInUse = 1,    // the counters are held by another user (EBUSY)
  kPerfCountRefused = 2,  // the kernel does not count for this process
};

// A perf event descriptor, closed when its owner goes.
class PerfCountFd {
 public:
  PerfCountFd() = default;
  explicit PerfCountFd(int fd) : fd_(fd) {}
  ~PerfCountFd();
  PerfCountFd(PerfCountFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PerfCountFd& operator=(PerfCountFd&& other) noexcept;
  PerfCountFd(const PerfCountFd&) = delete;
  PerfCountFd& operator=(const PerfCountFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A group's events on one processor: the descriptors in group order (the
// first leads), the slot of the group each one counts for, and the
// leader's enabled and running times at the last reading.
struct PerfCountCpuGroup {
  int cpu = -1;
  std::vector<PerfCountFd> fds;
  std::vector<std::uint32_t> slots;
  std::uint64_t enabled = 0;
  std::uint64_t running = 0;
};

// A group of events on every processor of a list. An event the processor
// or the kernel does not know has no descriptor and counts 0.
struct PerfCountGroup {
  std::uint32_t events = 0;
  std::vector<PerfCountCpuGroup> cpus;
  int error = 0;  // errno of the open that failed the group
};

// Opens the group of the codes (in slot order) on the processors, disabled.
// kPerfCountInUse or kPerfCountRefused (errno in group.error) leave the
// group without descriptors.
PerfCountResult perfCountOpen(PerfCountGroup& group, std::span<const std::string_view> codes,
                              std::span<const int> cpus);
// Descriptors the group holds.
std::size_t perfCountDescriptors(const PerfCountGroup& group);
// Zeroes the group's counts and starts them.
void perfCountStart(PerfCountGroup& group);
// Stops the group and adds its counts since the start over the processors
// into counts (one per code): a count the kernel could give only part of
// the window, for sharing the counters, is scaled to the whole window as
// perf stat does.
void perfCountStop(PerfCountGroup& group, std::span<std::int64_t> counts);
// A count over the part of its window that the event ran, scaled to the
// whole window (0 when it never ran), at most INT64_MAX.
std::int64_t perfCountScaled(std::uint64_t value, std::uint64_t enabled, std::uint64_t running);
// Closes the group's descriptors.
void perfCountClose(PerfCountGroup& group);

// The kernel's perf_event_paranoid setting, or INT32_MIN when it cannot be
// read.
int perfCountParanoid();

}  // namespace ombrix
