// The agent's limit of open files at start-up: raised as far as its sessions
// need, never lowered, and a warning when the hard limit is too low.
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/dispatch/admission.h"
#include "agent/startup/startup.h"
#include "tests/unit/core/core_fixture.h"

namespace ombrix::test {
namespace {

TEST(DescriptorLimit, TheSoftLimitRisesTowardsWhatTheSessionsNeed) {
  constexpr rlim_t kNeeded = 2560;
  const struct {
    rlim_t soft;
    rlim_t hard;
    rlim_t result;
    bool tooLow;
  } cases[] = {
      {1024, 4096, kNeeded, false},
      {1024, RLIM_INFINITY, kNeeded, false},
      {kNeeded, kNeeded, kNeeded, false},
      {1024, 2000, 2000, true},
      {1024, 1024, 1024, true},
      {8192, 8192, 8192, false},  // never lowered
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY, false},
  };
  for (const auto& c : cases) {
    bool tooLow = !c.tooLow;
    EXPECT_EQ(descriptorSoftLimit(rlimit{c.soft, c.hard}, kNeeded, tooLow), c.result) << c.soft << "/" << c.hard;
    EXPECT_EQ(tooLow, c.tooLow) << c.soft << "/" << c.hard;
  }
  EXPECT_GE(descriptorsNeeded(), static_cast<rlim_t>(kMaxSessions));
}

// From a low soft limit to what the sessions need; then, under a hard
// limit below that, to the hard limit. Exits with 0 when both held.
[[noreturn]] void raiseFromLowLimits(rlim_t hard) {
  const rlimit low{256, hard};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::exit(2);
  raiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_cur != descriptorsNeeded()) std::exit(3);
  const rlimit hardLow{256, 1000};
  if (::setrlimit(RLIMIT_NOFILE, &hardLow) != 0) std::exit(4);
  raiseDescriptorLimit();
  ::getrlimit(RLIMIT_NOFILE, &now);
  std::exit(now.rlim_cur == 1000 ? 0 : 5);
}

class DescriptorLimitTest : public CoreTest {};

TEST_F(DescriptorLimitTest, TheAgentRaisesItsOwnSoftLimitOrSaysWhyNot) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < descriptorsNeeded()) {
    GTEST_SKIP() << "the hard limit of open files here (" << saved.rlim_max << ") is below what the agent needs";
  }
  // In a child: a hard limit once lowered stays low.
  EXPECT_EXIT(raiseFromLowLimits(saved.rlim_max), ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines;
  for (const auto& line : root.logLines()) lines.push_back(withoutLine(line));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Warning - morvek- The hard limit of open files (1000) is below the " +
                          std::to_string(descriptorsNeeded()) + " that " + std::to_string(kMaxSessions) +
                          " sessions at once need; connections beyond it wait (LimitNOFILE in the unit). [morvek]");
}

}  // namespace
}  // namespace ombrix::test
