// What one system-level agent holds at once, and what peers that never
// authenticate cannot take from the others: registered partitions and
// logged-in clients held together; thousands of pre-login connections and
// password guesses from one address that lock out nobody at another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/dispatch/admission.h"
#include "agent/dispatch/session.h"
#include "client/decode_registry.h"
#include "tests/integration/raw_connection.h"
#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

client::AgentInfo agentInfo(const ServiceAgent& agent) {
  auto c = agent.connect();
  client::AgentInfo info;
  std::int32_t rc = 1;
  std::string error;
  EXPECT_EQ(client::queryAgentInfo(*c, 0, rc, info, error), 0) << error;
  return info;
}

// The connections of `held` that the agent has not ended.
std::size_t stillOpen(const std::vector<std::unique_ptr<RawConnection>>& held) {
  std::size_t n = 0;
  for (const auto& c : held) n += c->endCame(0ms) ? 0 : 1;
  return n;
}

// A peer at 127.0.0.2 holds 2,000 connections that never log in, of three
// kinds: idle, trickling a header byte by byte, and after a registration
// that was refused. The agent keeps that address's share of them and ends
// the rest at once; a client at 127.0.0.1 logs in all along.
TEST(PreLogin, TwoThousandConnectionsFromOneAddressLockOutNobodyElse) {
  raiseOwnDescriptorLimit();
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  const client::AgentInfo info = agentInfo(agent);
  // A system-wide agent's registration, which this one refuses.
  const S_LPARREG refused = partitionRecord(7, info, 0);
  const MorvekHeader registration = makeHeader(kCmdSysRegister, 27);
  const unsigned char oneByte = 0;
  constexpr int kHeld = 2000;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConnection>(agent.port(), "127.0.0.2"));
    const RawConnection& c = *held.back();
    ASSERT_GE(c.fd, 0) << i;
    // What the agent ended already fails here: no matter.
    if (i % 3 == 1) {
      c.sendAll(&registration, sizeof registration);
      c.sendAll(&refused, sizeof refused);
    } else if (i % 3 == 2) {
      c.sendAll(&oneByte, 1);
    }
  }
  // The first ones are the address's share, of every kind; the registration
  // was refused and its connection stays before login.
  for (int round = 0; round < 3; ++round) {
    for (int i = 2; i < kPreLoginPerAddress; i += 3) held[static_cast<std::size_t>(i)]->sendAll(&oneByte, 1);
    auto c = agent.logIn();
    EXPECT_EQ(c->keepalive(), 0) << c->error();
  }
  MorvekHeader answer;
  ASSERT_EQ(held[1]->recvAll(&answer, sizeof answer), 0);
  EXPECT_EQ(answer.rc.load(), kRcUnknownOrMalformed);
  EXPECT_TRUE(waitUntil([&] { return stillOpen(held) == static_cast<std::size_t>(kPreLoginPerAddress); }, 60s))
      << stillOpen(held);
  // The refusals are one burst of limited warnings.
  EXPECT_GE(agent.logCount("Connection from 127.0.0.2 closed: 32 sessions are open."), 1u);
  EXPECT_LE(agent.logCount("Connection from 127.0.0.2 closed:"), 2u);
}

// Guessers at 127.0.0.3 on as many connections as the address may hold
// send wrong passwords. Once the first few failed, each further check of
// that address waits its turn, and a turn too far off is refused unchecked
// (rc -21; a checked wrong password is -24): the checks are bounded by the
// connections plus the turns that fit in the time taken, however many
// guesses come. A client at 127.0.0.1 logs in meanwhile.
TEST(PreLogin, PasswordGuessingFromOneAddressIsSlowedDownForItAlone) {
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  constexpr int kGuesses = 300;
  std::atomic<int> checked{0};
  std::atomic<int> unchecked{0};
  std::atomic<int> other{0};
  const std::vector<unsigned char> wrong = client::passwordLogonRecord(kDemoUser, "not-the-password");
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int t = 0; t < kPreLoginPerAddress; ++t) {
    guessers.emplace_back([&] {
      while (checked + unchecked + other < kGuesses) {
        RawConnection c(agent.port(), "127.0.0.3");
        for (int i = 0; i < kMaxFailedLogons; ++i) {
          const MorvekHeader answer = c.exchange(kCmdLogin, wrong.data(), wrong.size());
          if (answer.rc.load() == 1) break;  // the session ended
          const std::int32_t rc = answer.rc.load();
          ++(rc == kRcAuthFailed ? checked : rc == kRcLoginRefused ? unchecked : other);
        }
      }
    });
  }
  auto client = agent.logIn();
  EXPECT_EQ(client->keepalive(), 0) << client->error();
  for (auto& t : guessers) t.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
  EXPECT_EQ(other, 0);
  EXPECT_GT(unchecked, 0);
  // The first checks of every connection, the free failures, the turns
  // that may be waited for ahead, and one turn per second at the most
  // since.
  const auto turnsAhead = kLongestLogonWait / kFirstPenalty;
  EXPECT_LE(checked, kPreLoginPerAddress + kFreeLogonFailures + 2 * turnsAhead + seconds)
      << checked << " checked, " << unchecked << " refused unchecked in " << seconds << " s";
  auto after = agent.logIn();
  EXPECT_EQ(after->keepalive(), 0) << after->error();
}

// A registration held for every partition id but the agent's own, each
// from its own address, and 500 logged-in clients, together: every one is
// served, and nobody was refused.
TEST(Capacity, RegistrationsAndClientsAreHeldTogether) {
  constexpr int kClients = 500;
  raiseOwnDescriptorLimit();
  ServiceAgent agent;
  ASSERT_TRUE(agent.serving());
  const client::AgentInfo info = agentInfo(agent);
  std::uint32_t ownId = 0;
  {
    const auto first = agent.logIn();
    client::LparList own;
    std::int32_t rc = 1;
    std::string error;
    ASSERT_EQ(client::queryLparList(*first, rc, own, error), 0) << error;
    ASSERT_EQ(own.partitions.size(), 1u);
    ownId = own.partitions.front().partitionId;
  }
  std::vector<std::unique_ptr<RawConnection>> registrations;
  for (int id = 0; id < kMaxRegistered; ++id) {
    if (static_cast<std::uint32_t>(id) == ownId) continue;
    registrations.push_back(std::make_unique<RawConnection>(agent.port(), loopbackSource(id).c_str()));
    const S_LPARREG record = partitionRecord(static_cast<std::uint32_t>(id), info);
    ASSERT_EQ(registrations.back()->exchange(kCmdSysRegister, &record, sizeof record).rc.load(), kRcOk) << id;
  }
  std::vector<std::unique_ptr<client::Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(agent.logIn());
    ASSERT_FALSE(::testing::Test::HasFailure()) << i;
  }
  for (const auto& r : registrations) EXPECT_EQ(r->exchange(kCmdKeepalive).rc.load(), kRcOk);
  for (const auto& c : clients) EXPECT_EQ(c->keepalive(), 0) << c->error();
  client::LparList list;
  std::int32_t rc = 1;
  std::string error;
  ASSERT_EQ(client::queryLparList(*clients.front(), rc, list, error), 0) << error;
  EXPECT_EQ(list.partitions.size(), static_cast<std::size_t>(kMaxRegistered));
  EXPECT_EQ(agent.logCount("sessions are open."), 0u);
}

}  // namespace
}  // namespace ombrix::test
