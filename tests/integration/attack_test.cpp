// The running agent against peers that try to exhaust or fool it: more
// connections than it has descriptors, more than one address may hold
// before login, and password guessing with names that would forge log
// lines.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "agent/dispatch/admission.h"
#include "agent/dispatch/session.h"
#include "tests/integration/raw_connection.h"
#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

TEST(UnderAttack, RunningOutOfDescriptorsPausesAcceptingAndTheAgentRecovers) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  // 64 descriptors: some 20 are the agent's own.
  const rlimit low{64, 64};
  ASSERT_EQ(::prlimit(agent.agent().process().pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  // From several addresses: one address's share of connections before
  // login is below the descriptors.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 120; ++i) {
    idle.push_back(std::make_unique<RawConnection>(agent.port(), loopbackSource(i % 8).c_str()));
  }
  ASSERT_TRUE(waitUntil([&] { return agent.logCount("Connections are not accepted for now: Too many open files") > 0; },
                        20s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(agent.agent().process().wait(0ms).has_value()) << "the agent ended";
  EXPECT_EQ(agent.logCount("Too many accept() errors."), 0u);

  idle.clear();
  auto c = agent.logIn();
  EXPECT_EQ(c->keepalive(), 0) << c->error();
  // One line for the whole burst, maybe one more with the count held back.
  EXPECT_LE(agent.logCount("Connections are not accepted for now"), 2u);
}

// Connections that have not logged in are bounded per source address
// (they were bounded by one count of all sessions, kMaxSessions, before).
TEST(UnderAttack, ConnectionsBeyondOneAddressShareAreClosedAtOnce) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < kPreLoginPerAddress; ++i) open.push_back(std::make_unique<RawConnection>(agent.port()));
  ASSERT_GE(open.back()->fd, 0);
  // Every one of them has its session: the last one is still open.
  EXPECT_FALSE(open.back()->closedByAgent(1s));
  for (int i = 0; i < 3; ++i) {
    RawConnection beyond(agent.port());
    EXPECT_TRUE(beyond.closedByAgent(10s)) << i;
  }
  // One line for the burst; the rest is counted.
  EXPECT_TRUE(waitUntil([&] { return agent.logCount("sessions are open.") == 1; }, 10s));

  open.pop_back();
  EXPECT_TRUE(waitUntil(
      [&] {
        RawConnection again(agent.port());
        return !again.closedByAgent(300ms);
      },
      20s));
  // The stop ends the burst: its count is logged, with whom it was about.
  agent.agent().process().signal(SIGTERM);
  ASSERT_TRUE(agent.agent().process().wait(30s).has_value());
  EXPECT_EQ(agent.logCount("sessions are open."), 2u);
  EXPECT_EQ(agent.logCount("sessions are open. ... "), 1u);
  EXPECT_EQ(agent.logCount("more like this from 127.0.0.1 were held back."), 1u);
}

TEST(UnderAttack, PasswordGuessingEndsTheSessionAndIsLoggedWithoutForgedLines) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  auto c = agent.connect();
  for (int i = 0; i < kMaxFailedLogons; ++i) {
    std::int32_t rc = 0;
    ASSERT_EQ(c->login("demo\nWarning - forged", "wrong-" + std::to_string(i), rc), 0) << c->error();
    EXPECT_NE(rc, 0);
  }
  std::int32_t rc = 0;
  EXPECT_NE(c->login(kDemoUser, kDemoPassword, rc), 0) << "the session should have ended";

  ASSERT_TRUE(waitUntil([&] { return agent.logCount("ended: too many failed logons.") == 1; }, 10s));
  const auto lines = agent.root().logLines();
  std::size_t failed = 0;
  for (const auto& line : lines) {
    // The name's line end is shown escaped: it starts no line of its own.
    if (line.find("forged") != std::string::npos) {
      EXPECT_NE(line.find("demo\\nWarning - forged"), std::string::npos) << line;
    }
    if (line.find("Logon failed for user demo\\nWarning - forged from 127.0.0.1") != std::string::npos) ++failed;
    EXPECT_EQ(line.find("wrong-"), std::string::npos) << "a password in the log: " << line;
  }
  EXPECT_EQ(failed, 1u);  // the burst's further failures are held back
  auto good = agent.logIn();
  EXPECT_EQ(good->keepalive(), 0);
}

// A client whose logon record is malformed, with more bytes behind it (the
// rest of what it meant to send): the agent answers -1 and ends the
// session while those bytes are unread. The client goes on sending once
// the agent's end has come (its next request) and reads the answer only
// then: a reset for the unread bytes would have destroyed the answer and
// failed that send.
TEST(UnderAttack, ASessionEndedAfterItsAnswerLeavesTheAnswerReadable) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  const MorvekHeader login = makeHeader(kCmdLogin, 5);
  std::vector<unsigned char> request(reinterpret_cast<const unsigned char*>(&login),
                                     reinterpret_cast<const unsigned char*>(&login) + sizeof login);
  // 33 bytes announced, fields of 4 and 20 bytes: out of step.
  for (const std::uint32_t word : {33u, 0u, 4u, 20u}) {
    for (int shift = 24; shift >= 0; shift -= 8) request.push_back(static_cast<unsigned char>(word >> shift));
  }
  request.push_back(kLogonLocal);
  request.resize(request.size() + 16 + 1000, 'A');
  const MorvekHeader next = makeHeader(kCmdKeepalive, 6);
  for (int i = 0; i < 50; ++i) {
    RawConnection c(agent.port());
    ASSERT_GE(c.fd, 0);
    ASSERT_EQ(c.sendAll(request.data(), request.size()), 0) << std::strerror(errno);
    ASSERT_TRUE(c.endCame(20s)) << i;
    const int sent = c.sendAll(&next, sizeof next);
    EXPECT_EQ(sent, 0) << i << ": " << std::strerror(sent);
    MorvekHeader answer;
    const int read = c.recvAll(&answer, sizeof answer);
    ASSERT_EQ(read, 0) << i << ": " << (read > 0 ? std::strerror(read) : "end of stream");
    EXPECT_EQ(answer.command.load(), kCmdLogin);
    EXPECT_EQ(answer.rc.load(), -1);
  }
  EXPECT_FALSE(agent.agent().process().wait(0ms).has_value());
}

}  // namespace
}  // namespace ombrix::test
