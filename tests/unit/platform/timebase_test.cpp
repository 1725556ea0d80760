/*
 * Checks how the timebase frequency is read from cpuinfo and cached, that the timebase does not go
 * backwards, and how microseconds split into a timespec. The cpuinfo tests write their own file
 * under a temporary root, which the frequency lookup finds through OMBRIX_ROOT. The cached
 * frequency outlives a single lookup, so a test must reset it before it expects new file contents
 * to count.
 */
#include "agent/platform/timebase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/platform/micro_sleep.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// A private OMBRIX_ROOT with proc/ under it; the previous root comes back at
// the end and the frequency cache is forgotten on both sides.
class CpuinfoRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/ombrix-cpuinfo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "proc");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
    // oldRoot_ empty, and TearDown then unsets it again.
    if (const char* old = std::getenv("OMBRIX_ROOT")) oldRoot_ = old;
    setenv("OMBRIX_ROOT", root_.c_str(), 1);
    resetTimebaseFrequencyCacheForTests();
  }
  void TearDown() override {
    if (oldRoot_) {
      setenv("OMBRIX_ROOT", oldRoot_->c_str(), 1);
    } else {
      unsetenv("OMBRIX_ROOT");
    }
    resetTimebaseFrequencyCacheForTests();
    fs::remove_all(root_);
  }
  void writeCpuinfo(const std::string& text) { std::ofstream(root_ / "proc" / "cpuinfo") << text; }

  fs::path root_;
  std::optional<std::string> oldRoot_;
};

constexpr const char* kCpuHead = "processor\t: 0\ncpu\t\t: POWER\nclock\t\t: 3000.000000MHz\n\n";

struct CpuinfoCase {
  const char* name;
  const char* tail;  // null: no cpuinfo file at all
  float expected;
};

TEST_F(CpuinfoRoot, TimebaseFrequencyFromCpuinfo) {
  const CpuinfoCase cases[] = {
      {"tab padded", "timebase\t: 250000000\nplatform\t: pSeries\n", 250000000.0f},
      {"blank padded", "timebase        : 100000000\n", 100000000.0f},
      {"no timebase line", "platform\t: pSeries\nmodel\t\t: x\n", kDefaultTimebaseFrequency},
      {"zero frequency", "timebase\t: 0\n", kDefaultTimebaseFrequency},
      {"other key", "timebase_x\t: 7\n", kDefaultTimebaseFrequency},
      {"no file", nullptr, kDefaultTimebaseFrequency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the "no file" case would still find the file of the case before it.
    fs::remove(root_ / "proc" / "cpuinfo");
    if (c.tail != nullptr) writeCpuinfo(std::string(kCpuHead) + c.tail);
    // Otherwise each later case would get the 250000000 cached by the first.
    resetTimebaseFrequencyCacheForTests();
    // Exact comparison works because these frequencies fit a float without rounding.
    EXPECT_EQ(getBaseTimebaseFrequency(), c.expected);
  }
}

TEST_F(CpuinfoRoot, FrequencyIsReadOnceAndCached) {
  writeCpuinfo("timebase\t: 250000000\n");
  EXPECT_EQ(getBaseTimebaseFrequency(), 250000000.0f);
  writeCpuinfo("timebase\t: 100000000\n");
  // The file now says 100000000, so the old value can only come from the cache.
  EXPECT_EQ(getBaseTimebaseFrequency(), 250000000.0f);
}

TEST(Timebase, DoesNotRunBackwards) {
  const std::uint64_t first = readTimebase();
  EXPECT_GE(readTimebase(), first);
}

TEST(MicroSleep, SplitsIntoSecondsAndNanoseconds) {
  struct Case {
    unsigned long micros;
    time_t seconds;
    long nanos;
  };
  // 2500000 microseconds give 2 seconds, and the remaining 500000 times 1000 give the nanoseconds.
  constexpr Case cases[] = {
      {0, 0, 0}, {1, 0, 1000}, {999999, 0, 999999000}, {1000000, 1, 0}, {2500000, 2, 500000000},
  };
  for (const auto& c : cases) {
    const timespec ts = microSleepInterval(c.micros);
    EXPECT_EQ(ts.tv_sec, c.seconds) << c.micros;
    EXPECT_EQ(ts.tv_nsec, c.nanos) << c.micros;
  }
  EXPECT_EQ(micro_sleep(0), 0);
}

}  // namespace
}  // namespace ombrix
