// The bursts of the limited warnings, with the time given by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/report_limit.h"

namespace ombrix::test {
namespace {

using namespace std::chrono_literals;
using Clock = ReportLimiter::Clock;

class ReportLimiterTest : public ::testing::Test {
 protected:
  // One warning of m about peer at t0 + after; whether it is logged.
  bool offer(const MessageDef& m, std::string_view peer, const std::string& text, Clock::duration after,
             std::string_view name = {}) {
    return limiter.offer(m, peer, text, at, t0 + after, lines, name);
  }
  // As the agent offers a failed logon: about its user.
  bool logonFailed(const std::string& user, const std::string& peer, Clock::duration after) {
    return offer(msg::kLogonFailed, peer, formatText(msg::kLogonFailed.text, user.c_str(), peer.c_str(), -24), after,
                 user);
  }
  std::vector<std::string> expire(Clock::duration after, bool all = false) {
    lines.clear();
    limiter.expire(t0 + after, all, lines);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string line(const std::string& text) const {
    return "Warning - " + text + " [morvek_tools:" + std::to_string(at.line) + "]";
  }

  ReportLimiter limiter;
  std::vector<std::string> lines;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  const Where at{"morvek_tools"};
};

// Two peers in one burst: each count is told about its own peer.
TEST_F(ReportLimiterTest, CountsAreKeptPerMessageAndPeer) {
  EXPECT_TRUE(logonFailed("root", "127.0.0.77", 0s));
  EXPECT_TRUE(logonFailed("admin", "127.0.0.5", 0s));
  for (int i = 1; i < 5000; ++i) {
    EXPECT_FALSE(logonFailed(i % 250 == 0 ? "root" : "admin", i % 250 == 0 ? "127.0.0.77" : "127.0.0.5",
                             i * 1ms));
  }
  // Another message about the same peer has its own burst.
  EXPECT_TRUE(offer(msg::kSessionEnded, "127.0.0.5", "Session with 127.0.0.5 ended: too many failed logons.", 6s));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(expire(9999ms), std::vector<std::string>{});
  EXPECT_EQ(expire(10s), (std::vector<std::string>{
                             line("Logon failed for user admin from 127.0.0.5 (rc -24). ... 4980 more like this from "
                                  "127.0.0.5 were held back (admin)."),
                             line("Logon failed for user root from 127.0.0.77 (rc -24). ... 19 more like this from "
                                  "127.0.0.77 were held back (root)."),
                         }));
  // The other message's burst ends silently: nothing was held back.
  EXPECT_EQ(expire(16s), std::vector<std::string>{});
  EXPECT_TRUE(limiter.empty());
}

// A burst's count is logged when it ends, with no further warning; the
// next warning starts a new burst and is logged.
TEST_F(ReportLimiterTest, ABurstsCountIsLoggedWhenItEnds) {
  const std::string refused = "Connection from 127.0.0.1 closed: 512 sessions are open.";
  int logged = 0;
  for (int i = 0; i < 976; ++i) logged += offer(msg::kSessionLimit, "127.0.0.1", refused, i * 5ms) ? 1 : 0;
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(expire(10s),
            std::vector<std::string>{line(refused + " ... 975 more like this from 127.0.0.1 were held back.")});
  EXPECT_EQ(expire(11s), std::vector<std::string>{});
  EXPECT_TRUE(offer(msg::kSessionLimit, "127.0.0.1", refused, 12s));
  EXPECT_TRUE(lines.empty());
}

// A warning after a burst's end logs that burst's count first, then
// itself; a warning about no peer says how often it repeated.
TEST_F(ReportLimiterTest, TheEndedBurstsCountComesBeforeTheNextWarning) {
  const std::string paused = "Connections are not accepted for now: Too many open files (24).";
  EXPECT_TRUE(offer(msg::kAcceptPaused, kNoPeer, paused, 0s));
  EXPECT_FALSE(offer(msg::kAcceptPaused, kNoPeer, paused, 1s));
  EXPECT_FALSE(offer(msg::kAcceptPaused, kNoPeer, paused, 2s));
  EXPECT_TRUE(offer(msg::kAcceptPaused, kNoPeer, paused, 12s));
  EXPECT_EQ(lines, std::vector<std::string>{line(paused + " ... repeated 2 times.")});
}

// Beyond kMostPeers peers at once, the further peers share one burst per
// message; the stop ends every burst.
TEST_F(ReportLimiterTest, FurtherPeersShareABurstAndTheStopEndsEveryBurst) {
  for (std::size_t i = 0; i < ReportLimiter::kMostPeers; ++i) {
    EXPECT_TRUE(logonFailed("root", "10.0.0." + std::to_string(i), 0s)) << i;
  }
  EXPECT_TRUE(logonFailed("root", "10.0.1.1", 1s));
  EXPECT_FALSE(logonFailed("root", "10.0.1.2", 2s));
  EXPECT_FALSE(logonFailed("guest", "10.0.1.3", 3s));
  // A peer that has a burst of its own keeps it.
  EXPECT_FALSE(logonFailed("root", "10.0.0.7", 4s));
  EXPECT_EQ(expire(5s, true), (std::vector<std::string>{
                                  line("Logon failed for user guest from 10.0.1.3 (rc -24). ... 2 more like this from "
                                       "other addresses were held back (root from 10.0.1.2, guest from 10.0.1.3)."),
                                  line("Logon failed for user root from 10.0.0.7 (rc -24). ... 1 more like this from "
                                       "10.0.0.7 were held back (root)."),
                              }));
  EXPECT_TRUE(limiter.empty());
  // Room again for a peer of its own.
  EXPECT_TRUE(logonFailed("root", "10.0.1.2", 6s));
  EXPECT_FALSE(logonFailed("root", "10.0.1.2", 7s));
  EXPECT_EQ(expire(16s).size(), 1u);
}

// A burst keeps the names it held back, each once, up to kMostNames, and
// its count line shows them; so does a shared burst, with each name's
// address, and one of warnings about no name shows the addresses.
TEST_F(ReportLimiterTest, TheCountLineNamesWhomItHeldBack) {
  EXPECT_TRUE(logonFailed("root", "127.0.0.9", 0s));
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(logonFailed("user" + std::to_string(i % 20), "127.0.0.9", 1s + i * 1ms));
  std::string names;
  for (std::size_t i = 0; i < ReportLimiter::kMostNames; ++i) names += (i == 0 ? "user" : ", user") + std::to_string(i);
  EXPECT_EQ(expire(10s), std::vector<std::string>{line("Logon failed for user user19 from 127.0.0.9 (rc -24). ... 40 "
                                                       "more like this from 127.0.0.9 were held back (" +
                                                       names + ", ...).")});

  for (std::size_t i = 0; i < ReportLimiter::kMostPeers; ++i) {
    EXPECT_TRUE(offer(msg::kSessionLimit, "10.0.0." + std::to_string(i), "closed", 20s));
  }
  EXPECT_TRUE(offer(msg::kSessionLimit, "10.0.1.1", "closed", 21s));
  EXPECT_FALSE(offer(msg::kSessionLimit, "10.0.1.2", "closed", 22s));
  EXPECT_FALSE(offer(msg::kSessionLimit, "10.0.1.3", "closed", 22s));
  EXPECT_FALSE(offer(msg::kSessionLimit, "10.0.1.2", "closed", 23s));
  EXPECT_EQ(expire(24s, true),
            std::vector<std::string>{line("closed ... 3 more like this from other addresses were held back (10.0.1.2, "
                                          "10.0.1.3).")});
}

}  // namespace
}  // namespace ombrix::test
