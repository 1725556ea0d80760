/*
 * Counts perf events per processor and sums them into one total per requested code. perfCountOpen
 * turns each code into an event and opens it in its processor's group, noting which slot the
 * descriptor counts for. perfCountStart then zeroes and enables the groups through their leaders,
 * and perfCountStop disables them, reads each group in one go, scales the values and adds them up.
 * Start and stop can be repeated on an open group, since the times of the last reading are kept
 * per processor. The remaining functions read the online processors and the paranoid setting from
 * the kernel's files.
 */
#include "agent/platform/perf_count.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agent/core/trace.h"
#include "common/file_ptr.h"

namespace ombrix {
namespace {

struct NamedEvent {
  std::string_view name;
  std::uint32_t type;
  std::uint64_t config;
};

// The generic events under the names perf gives them.
constexpr NamedEvent kNamedEvents[] = {
    {"cpu-clock", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK},
    {"task-clock", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK},
    {"page-faults", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS},
    {"faults", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS},
    {"context-switches", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES},
    {"cs", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES},
    {"cpu-migrations", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS},
    {"migrations", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS},
    {"minor-faults", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS_MIN},
    {"major-faults", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS_MAJ},
    {"alignment-faults", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_ALIGNMENT_FAULTS},
    {"emulation-faults", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_EMULATION_FAULTS},
    {"dummy", PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY},
    {"cpu-cycles", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES},
    {"cycles", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES},
    {"instructions", PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS},
    {"cache-references", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_REFERENCES},
    {"cache-misses", PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES},
    {"branch-instructions", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS},
    {"branches", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS},
    {"branch-misses", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_MISSES},
    {"bus-cycles", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES},
    {"stalled-cycles-frontend", PERF_TYPE_HARDWARE, PERF_COUNT_HW_STALLED_CYCLES_FRONTEND},
    {"stalled-cycles-backend", PERF_TYPE_HARDWARE, PERF_COUNT_HW_STALLED_CYCLES_BACKEND},
    {"ref-cycles", PERF_TYPE_HARDWARE, PERF_COUNT_HW_REF_CPU_CYCLES},
};

constexpr const char* kOnlineCpus = "/sys/devices/system/cpu/online";
constexpr const char* kParanoid = "/proc/sys/kernel/perf_event_paranoid";

// Errors of perf_event_open that mean the processor or the kernel does not
// have the event (perf stat's "<not supported>").
bool unsupported(int error) {
  // perfCountOpen skips an event that fails with one of these and goes on with the rest; any other
  // error gives up the whole group.
  return error == ENOENT || error == EOPNOTSUPP || error == ENODEV || error == ENXIO || error == EINVAL ||
         error == E2BIG;
}

// Accepts the text only if all of it is a non-negative number that fits an int, so an empty text,
// "3x" and "-1" fail.
bool parseNumber(std::string_view text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

int openEvent(const PerfCountEvent& event, int cpu, int leader) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = event.type;
  attr.config = event.config;
  // perfCountStop relies on the layout this format gives: member count, two times, then the
  // values.
  attr.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
  // The leader starts and stops the whole group.
  attr.disabled = leader < 0 ? 1 : 0;
  // A pid of -1 with a processor number counts every process on that processor; a leader of -1
  // starts a new group.
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, cpu, leader, PERF_FLAG_FD_CLOEXEC));
}

// Neither argument may be negative: the test subtracts b from the maximum so that the comparison
// itself cannot overflow.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

}  // namespace

PerfCountFd::~PerfCountFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, which the destructor skips, so a descriptor is closed once however
// often it moves.
PerfCountFd& PerfCountFd::operator=(PerfCountFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::int64_t perfCountScaled(std::uint64_t value, std::uint64_t enabled, std::uint64_t running) {
  if (running == 0) return 0;
  // A count of 300 from an event that ran 25 of 100 time units becomes 300 * 100 / 25 = 1200. The
  // product is formed in 128 bits because two 64-bit factors can overflow 64 bits.
  const unsigned __int128 whole =
      running < enabled ? static_cast<unsigned __int128>(value) * enabled / running : value;
  return whole > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(whole);
}

bool perfCountEventOfCode(std::string_view code, PerfCountEvent& event) {
  for (const NamedEvent& named : kNamedEvents) {
    if (named.name == code) {
      event = {named.type, named.config};
      return true;
    }
  }
  // One to sixteen hex digits may follow the r, as many as a 64-bit config holds: r1a8 gives
  // 0x1a8.
  if (code.size() < 2 || code.size() > 17 || code[0] != 'r') return false;
  std::uint64_t config = 0;
  const auto [end, ec] = std::from_chars(code.data() + 1, code.data() + code.size(), config, 16);
  if (ec != std::errc() || end != code.data() + code.size()) return false;
  event = {PERF_TYPE_RAW, config};
  return true;
}

bool perfCountParseCpuList(std::string_view text, std::vector<int>& cpus) {
  // The list is emptied first, so a failure further on can leave the ranges parsed up to then in
  // cpus.
  cpus.clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view range = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A comma with nothing after it, as in "0-3,", would otherwise end the loop as if the list
    // were complete.
    if (comma != std::string_view::npos && text.empty()) return false;
    const std::size_t dash = range.find('-');
    int first = 0;
    int last = 0;
    // Without a dash the length is npos, and substr takes the whole range as the first number.
    if (!parseNumber(range.substr(0, dash), first)) return false;
    if (dash == std::string_view::npos) {
      last = first;
    } else if (!parseNumber(range.substr(dash + 1), last) || last < first) {
      return false;
    }
    // "0-3,8" appends 0, 1, 2, 3 and then 8.
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return true;
}

bool perfCountOnlineCpus(std::vector<int>& cpus) {
  const FilePtr file(std::fopen(kOnlineCpus, "re"));
  char text[4096];
  if (file == nullptr || std::fgets(text, sizeof text, file.get()) == nullptr) return false;
  return perfCountParseCpuList(text, cpus);
}

PerfCountResult perfCountOpen(PerfCountGroup& group, std::span<const std::string_view> codes,
                              std::span<const int> cpus) {
  // Descriptors from an earlier open are closed first, so a group can be opened again with other
  // codes.
  perfCountClose(group);
  group.events = static_cast<std::uint32_t>(codes.size());
  group.error = 0;
  for (const int cpu : cpus) {
    PerfCountCpuGroup& on = group.cpus.emplace_back();
    on.cpu = cpu;
    for (std::uint32_t slot = 0; slot < codes.size(); ++slot) {
      PerfCountEvent event{};
      // A code that names no event is passed over like an unsupported one: its slot gets no
      // descriptor and nothing is added to its count.
      if (!perfCountEventOfCode(codes[slot], event)) continue;
      // The first event that opens on this processor leads, whatever its slot. If slot 0 is
      // unsupported and slots 1 and 2 open, slot 1 leads and slots holds 1, 2.
      const int fd = openEvent(event, cpu, on.fds.empty() ? -1 : on.fds.front().get());
      if (fd >= 0) {
        on.fds.emplace_back(fd);
        on.slots.push_back(slot);
        continue;
      }
      // Saved at once, because the trace and the closing calls below may change errno.
      const int error = errno;
      if (unsupported(error)) continue;
      traceIf(kTraceTcount, "debug- perfCountOpen- %.*s on processor %d: %s\n", static_cast<int>(codes[slot].size()),
              codes[slot].data(), cpu, std::strerror(error));
      // This also closes the groups already opened on earlier processors and destroys the element
      // that on refers to, so on must not be used afterwards.
      perfCountClose(group);
      group.error = error;
      return error == EBUSY ? kPerfCountInUse : kPerfCountRefused;
    }
  }
  return kPerfCountOk;
}

std::size_t perfCountDescriptors(const PerfCountGroup& group) {
  std::size_t n = 0;
  for (const PerfCountCpuGroup& on : group.cpus) n += on.fds.size();
  return n;
}

void perfCountStart(PerfCountGroup& group) {
  for (const PerfCountCpuGroup& on : group.cpus) {
    // No event opened on this processor, so there is no leader to control.
    if (on.fds.empty()) continue;
    ::ioctl(on.fds.front().get(), PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
    ::ioctl(on.fds.front().get(), PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
  }
}

void perfCountStop(PerfCountGroup& group, std::span<std::int64_t> counts) {
  for (PerfCountCpuGroup& on : group.cpus) {
    if (on.fds.empty()) continue;
    const int leader = on.fds.front().get();
    ::ioctl(leader, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
    // nr, time enabled, time running, then one value per member.
    std::vector<std::uint64_t> values(3 + on.fds.size());
    // Reading the leader returns the values of the whole group, in the order its members were
    // opened.
    const ssize_t got = ::read(leader, values.data(), values.size() * sizeof(std::uint64_t));
    // After a short read or a wrong member count the values cannot be matched to slots, so this
    // processor adds nothing.
    if (got != static_cast<ssize_t>(values.size() * sizeof(std::uint64_t)) || values[0] != on.fds.size()) {
      traceIf(kTraceTcount, "debug- perfCountStop- processor %d: read %zd bytes\n", on.cpu, got);
      continue;
    }
    // The times run on over the windows; the counts start at 0 in each.
    const std::uint64_t enabled = values[1] - on.enabled;
    const std::uint64_t running = values[2] - on.running;
    on.enabled = values[1];
    on.running = values[2];
    for (std::size_t k = 0; k < on.fds.size(); ++k) {
      const std::uint32_t slot = on.slots[k];
      // Adds to what counts already holds, so the caller sets the starting values; slots beyond
      // the end of counts are dropped.
      if (slot < counts.size()) counts[slot] = saturatedSum(counts[slot], perfCountScaled(values[3 + k], enabled, running));
    }
  }
}

// Destroying the PerfCountFd members closes the descriptors; events and error keep their values.
void perfCountClose(PerfCountGroup& group) { group.cpus.clear(); }

// The setting can itself be negative, such as -1, so failure is reported as the smallest int
// instead.
int perfCountParanoid() {
  const FilePtr file(std::fopen(kParanoid, "re"));
  int value = 0;
  if (file == nullptr || std::fscanf(file.get(), "%d", &value) != 1) return std::numeric_limits<int>::min();
  return value;
}

}  // namespace ombrix
