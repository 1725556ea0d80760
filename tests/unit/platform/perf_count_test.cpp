// Counting with perf_event_open: the codes of the group files, the kernel's
// processor lists, the scaling of shared counters, the errors of the
// kernel, and a count of this machine's software events around a workload
// of known page faults.
#include "agent/platform/perf_count.h"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tests/support/perf_hooks.h"

namespace ombrix {
namespace {

// A small "r" followed by hexadecimal digits alone is a raw code and its digits become the config:
// "r1e" gives 0x1e. Other codes must match a known name exactly, including case.
TEST(PerfCountCodes, RawCodesAndNamedEvents) {
  const struct {
    std::string_view code;
    bool known;
    std::uint32_t type;
    std::uint64_t config;
  } cases[] = {
      {"r1e", true, PERF_TYPE_RAW, 0x1e},
      {"r600f4", true, PERF_TYPE_RAW, 0x600f4},
      {"rffffffffffffffff", true, PERF_TYPE_RAW, 0xffffffffffffffffULL},
      {"cs", true, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES},
      {"faults", true, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS},
      {"dummy", true, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY},
      {"task-clock", true, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK},
      {"cycles", true, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES},
      {"", false, 0, 0},
      {"r", false, 0, 0},
      {"rxyz", false, 0, 0},
      {"r1e:u", false, 0, 0},
      {"R1e", false, 0, 0},
      {"r1ffffffffffffffff", false, 0, 0},  // beyond 64 bits
      {"CS", false, 0, 0},
      {"nosuch", false, 0, 0},
  };
  for (const auto& c : cases) {
    // No row expects 99, so a match proves that both fields were set. After a rejected code the
    // fields are not looked at.
    PerfCountEvent event{99, 99};
    EXPECT_EQ(perfCountEventOfCode(c.code, event), c.known) << c.code;
    if (c.known) {
      EXPECT_EQ(event.type, c.type) << c.code;
      EXPECT_EQ(event.config, c.config) << c.code;
    }
  }
}

// Ranges include both ends, so "0,2-4,7" gives 0, 2, 3, 4, 7, and one final newline is accepted.
// Empty lists, open or falling ranges and empty items make the whole text invalid.
TEST(PerfCountCpus, TheKernelsLists) {
  const struct {
    std::string_view text;
    bool valid;
    std::vector<int> cpus;
  } cases[] = {
      {"0-1\n", true, {0, 1}},
      {"0", true, {0}},
      {"0,2-4,7\n", true, {0, 2, 3, 4, 7}},
      {"", false, {}},
      {"\n", false, {}},
      {"1-", false, {}},
      {"-1", false, {}},
      {"3-1", false, {}},
      {"0,,1", false, {}},
      {"0,", false, {}},
      {"a", false, {}},
  };
  for (const auto& c : cases) {
    // The 42 must be gone after a valid parse: the list is replaced, not appended to.
    std::vector<int> cpus{42};
    EXPECT_EQ(perfCountParseCpuList(c.text, cpus), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(cpus, c.cpus) << c.text;
    }
  }
  std::vector<int> online;
  ASSERT_TRUE(perfCountOnlineCpus(online));
  EXPECT_FALSE(online.empty());
}

// A counter that shared the hardware ran for only part of its window, so its value is multiplied
// by enabled / running: 100 * 1000 / 500 = 200. Results above INT64_MAX are held at that limit
// instead of turning negative.
TEST(PerfCountScaling, APartWindowIsScaledToTheWhole) {
  const struct {
    std::uint64_t value, enabled, running;
    std::int64_t count;
  } cases[] = {
      {100, 1000, 1000, 100},
      {100, 1000, 500, 200},
      {100, 1000, 0, 0},  // never ran: not counted
      {0, 1000, 10, 0},
      {UINT64_MAX, 2, 1, INT64_MAX},
      {UINT64_MAX, 1, 1, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perfCountScaled(c.value, c.enabled, c.running), c.count) << c.value << " " << c.enabled << " " << c.running;
  }
}

// EBUSY has a result of its own, so a caller can tell counters taken by someone else from a kernel
// that refuses. The errno itself stays in group.error.
TEST(PerfCountKernel, CountersInUseAndRefusalsLeaveNoDescriptors) {
  const std::string_view codes[] = {"cs", "faults"};
  const int cpus[] = {0};
  const struct {
    int error;
    PerfCountResult result;
  } cases[] = {{EBUSY, kPerfCountInUse}, {EACCES, kPerfCountRefused}, {EPERM, kPerfCountRefused},
               {ENOSYS, kPerfCountRefused}, {EMFILE, kPerfCountRefused}};
  for (const auto& c : cases) {
    const test::ScopedPerfOpenError failing(c.error);
    PerfCountGroup group;
    EXPECT_EQ(perfCountOpen(group, codes, cpus), c.result) << c.error;
    EXPECT_EQ(group.error, c.error);
    EXPECT_EQ(perfCountDescriptors(group), 0u);
  }
  // An event the processor does not have only counts 0.
  for (const int error : {ENOENT, EOPNOTSUPP, EINVAL, ENODEV}) {
    const test::ScopedPerfOpenError failing(error);
    PerfCountGroup group;
    EXPECT_EQ(perfCountOpen(group, codes, cpus), kPerfCountOk) << error;
    EXPECT_EQ(perfCountDescriptors(group), 0u);
    perfCountStart(group);
    // perfCountStop adds to the array instead of overwriting it, so -1 stays visible when no
    // counter was opened. Callers have to clear the array themselves.
    std::int64_t counts[2] = {-1, -1};
    perfCountStop(group, counts);
    EXPECT_EQ(counts[0], -1);  // nothing was added
  }
}

// Page faults of this process, one per page touched first.
void touchPages(std::size_t pages) {
  // Fresh anonymous memory gets a page only when it is first accessed, so one write per page is
  // enough to cause the faults.
  const std::size_t size = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed ASSERT returns from this helper only, which is why the helper returns void; the
  // calling test goes on.
  ASSERT_NE(area, MAP_FAILED);
  for (std::size_t offset = 0; offset < size; offset += static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    // volatile keeps the compiler from dropping writes that nobody reads.
    static_cast<volatile char*>(area)[offset] = 1;
  }
  ::munmap(area, size);
}

TEST(PerfCountKernel, TheProcessorsCountThisWorkload) {
  std::vector<int> cpus;
  ASSERT_TRUE(perfCountOnlineCpus(cpus));
  // The fourth code is unknown, the fifth a raw code of the processor.
  const std::string_view codes[] = {"faults", "cs", "dummy", "nosuch", "r1e"};
  PerfCountGroup group;
  const PerfCountResult opened = perfCountOpen(group, codes, cpus);
  // Whether counting is permitted depends on the machine's settings, so a refusal skips the test
  // instead of failing it.
  if (opened == kPerfCountRefused) GTEST_SKIP() << "perf_event_open refused: " << std::strerror(group.error);
  ASSERT_EQ(opened, kPerfCountOk);
  // The three software events need one descriptor each per processor, 12 on a machine with four.
  // The raw code may add more, hence a lower bound.
  EXPECT_GE(perfCountDescriptors(group), 3 * cpus.size());
  // The second round shows that an open group can be started and stopped again without being
  // reopened.
  for (int window = 0; window < 2; ++window) {
    constexpr std::size_t kPages = 256;
    perfCountStart(group);
    touchPages(kPages);
    ::usleep(1000);  // sleeping switches this thread out at least once
    std::int64_t counts[5] = {};
    perfCountStop(group, counts);
    // Faults and switches have lower bounds only, since the process may cause more of them than
    // the workload asks for.
    EXPECT_GE(counts[0], static_cast<std::int64_t>(kPages)) << window;
    EXPECT_GE(counts[1], 1) << window;
    EXPECT_EQ(counts[2], 0) << window;
    // An unknown code keeps its place in the results, so the index of a count still matches the
    // index of its code.
    EXPECT_EQ(counts[3], 0) << window;
    // Without a processor counting unit (a virtual machine), raw codes are
    // not supported: they count 0.
    if (!std::filesystem::exists("/sys/bus/event_source/devices/cpu")) {
      EXPECT_EQ(counts[4], 0) << window;
    }
  }
  perfCountClose(group);
  EXPECT_EQ(perfCountDescriptors(group), 0u);
}

}  // namespace
}  // namespace ombrix
