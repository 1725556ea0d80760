// The admission tables: the pools that connections are counted in, with
// their caps per source address and in all and the draw past the
// threshold; and the penalties of failed logons per source address, with
// the time given by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "agent/dispatch/admission.h"

namespace ombrix::test {
namespace {

using namespace std::chrono_literals;

sockaddr_storage socketAddress(const char* text) {
  sockaddr_storage s{};
  if (std::strchr(text, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
  }
  return s;
}

SourceKey key(const char* text) { return sourceKey(socketAddress(text)); }

// The n-th of many distinct IPv4 addresses.
SourceKey nth(int n) {
  const std::string text = "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                           std::to_string(n % 256);
  return key(text.c_str());
}

TEST(SourceKey, AnIPv4AddressIsOneKeyInEitherFamily) {
  EXPECT_EQ(key("192.0.2.7"), key("::ffff:192.0.2.7"));
  EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
  EXPECT_NE(key("2001:db8::1"), key("2001:db8::2"));
  EXPECT_NE(key("::ffff:192.0.2.7"), key("2001:db8::1"));
  sockaddr_storage local{};
  reinterpret_cast<sockaddr_un&>(local).sun_family = AF_UNIX;
  EXPECT_EQ(sourceKey(local), SourceKey{});
}

// A draw that the test sets, counting how often it was asked.
struct FedDraw {
  unsigned value = 0;
  int asked = 0;
  SessionPools::Draw draw() {
    return [this] {
      ++asked;
      return value;
    };
  }
};

// Fills the pre-login pool with n connections from distinct addresses.
void fill(SessionPools& pools, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(pools.admit(nth(i)), Refusal::kNone) << i;
}

TEST(SessionPools, OneAddressHoldsAtMostItsShareOfPreLoginConnections) {
  FedDraw fed;
  SessionPools pools(fed.draw());
  const SourceKey a = key("192.0.2.1");
  for (int i = 0; i < kPreLoginPerAddress; ++i) ASSERT_EQ(pools.admit(a), Refusal::kNone) << i;
  EXPECT_EQ(pools.admit(a), Refusal::kAddressFull);
  EXPECT_EQ(pools.admit(key("::ffff:192.0.2.1")), Refusal::kAddressFull);
  EXPECT_EQ(pools.admit(key("192.0.2.2")), Refusal::kNone);
  EXPECT_EQ(pools.count(Pool::kPreLogin), kPreLoginPerAddress + 1);
  EXPECT_EQ(pools.preLoginFrom(a), kPreLoginPerAddress);

  pools.release(a, Pool::kPreLogin);
  EXPECT_EQ(pools.admit(a), Refusal::kNone);
  EXPECT_EQ(pools.admit(a), Refusal::kAddressFull);
  EXPECT_EQ(fed.asked, 0);  // below the threshold nothing is drawn
}

TEST(SessionPools, PastTheThresholdRefusalRisesWithTheDrawToTheFullCap) {
  struct Case {
    int open;        // pre-login connections already in
    unsigned draw;   // what the draw gives
    Refusal result;
  };
  const int middle = (kPreLoginStart + kPreLoginFull) / 2;
  // The percent refused at the middle: the rate, and half of the rest.
  const unsigned half = kPreLoginRate + (100 - kPreLoginRate) / 2;
  const Case cases[] = {
      {kPreLoginStart - 1, 0, Refusal::kNone},  // not drawn
      {kPreLoginStart, kPreLoginRate - 1, Refusal::kPreLoginBusy},
      {kPreLoginStart, kPreLoginRate, Refusal::kNone},
      {middle, half - 1, Refusal::kPreLoginBusy},
      {middle, half, Refusal::kNone},
      {kPreLoginFull - 1, 98, Refusal::kPreLoginBusy},
      {kPreLoginFull - 1, 99, Refusal::kNone},
      {kPreLoginFull, 99, Refusal::kPoolFull},
  };
  for (const Case& c : cases) {
    FedDraw fed;
    SessionPools pools(fed.draw());
    fed.value = 99;  // lets every one in below the full cap
    fill(pools, c.open);
    fed.value = c.draw;
    fed.asked = 0;
    EXPECT_EQ(pools.admit(key("2001:db8::1")), c.result) << c.open << " open, draw " << c.draw;
    const bool drawn = c.open >= kPreLoginStart && c.open < kPreLoginFull;
    EXPECT_EQ(fed.asked, drawn ? 1 : 0) << c.open;
    EXPECT_EQ(pools.count(Pool::kPreLogin), c.open + (c.result == Refusal::kNone ? 1 : 0));
  }
}

TEST(SessionPools, AnAcceptedConnectionLeavesThePreLoginPoolForItsOwn) {
  FedDraw fed;
  SessionPools pools(fed.draw());
  const SourceKey a = key("192.0.2.1");
  for (const Pool to : {Pool::kRegistered, Pool::kLoggedIn}) {
    const int most = to == Pool::kRegistered ? kMaxRegistered : kMaxLoggedIn;
    for (int i = 0; i < most; ++i) {
      ASSERT_EQ(pools.admit(a), Refusal::kNone) << i;
      ASSERT_TRUE(pools.move(a, to)) << i;
    }
    EXPECT_EQ(pools.count(to), most);
    // The address's share of the pre-login pool is free again.
    EXPECT_EQ(pools.preLoginFrom(a), 0);
    EXPECT_EQ(pools.count(Pool::kPreLogin), 0);
    // A full pool takes no more: the connection stays where it was.
    ASSERT_EQ(pools.admit(a), Refusal::kNone);
    EXPECT_FALSE(pools.move(a, to));
    EXPECT_EQ(pools.count(to), most);
    EXPECT_EQ(pools.preLoginFrom(a), 1);
    pools.release(a, Pool::kPreLogin);
  }
  pools.release(a, Pool::kRegistered);
  pools.release(a, Pool::kLoggedIn);
  EXPECT_EQ(pools.count(Pool::kRegistered), kMaxRegistered - 1);
  EXPECT_EQ(pools.count(Pool::kLoggedIn), kMaxLoggedIn - 1);
  EXPECT_EQ(pools.sources(), 0u);
  EXPECT_FALSE(pools.move(a, Pool::kPreLogin));
}

TEST(LogonPenalties, TheWaitGrowsWithEachFailureToTheLongest) {
  const struct {
    int failures;
    std::chrono::seconds penalty;
  } cases[] = {{0, 0s}, {kFreeLogonFailures, 0s}, {kFreeLogonFailures + 1, 1s}, {kFreeLogonFailures + 2, 2s},
               {kFreeLogonFailures + 4, 8s}, {kFreeLogonFailures + 6, 32s}, {kFreeLogonFailures + 7, 60s},
               {1000, 60s}};
  for (const auto& c : cases) EXPECT_EQ(LogonPenalties::penaltyAfter(c.failures), c.penalty) << c.failures;
}

class Penalties : public ::testing::Test {
 protected:
  void failTimes(const SourceKey& source, int n) {
    for (int i = 0; i < n; ++i) penalties.failed(source, t0);
  }
  LogonPenalties::Verdict admit(const SourceKey& source, std::chrono::seconds after = 0s) {
    return penalties.admit(source, t0 + after);
  }

  LogonPenalties penalties;
  const LogonPenalties::Clock::time_point t0 = LogonPenalties::Clock::time_point{} + 24h;
  const SourceKey a = key("192.0.2.1");
};

TEST_F(Penalties, TheFirstFailuresCostNothing) {
  failTimes(a, kFreeLogonFailures);
  for (int i = 0; i < 10; ++i) {
    const auto v = admit(a);
    EXPECT_FALSE(v.refused);
    EXPECT_EQ(v.wait, 0s);
  }
}

TEST_F(Penalties, LogonsOfOneAddressWaitTheirTurnsAndTooFarATurnIsRefused) {
  failTimes(a, kFreeLogonFailures + 2);  // 2 s each
  for (const auto wait : {2s, 4s, 6s, 8s, 10s}) {
    const auto v = admit(a);
    EXPECT_FALSE(v.refused) << wait.count();
    EXPECT_EQ(v.wait, wait);
  }
  EXPECT_TRUE(admit(a).refused);
  EXPECT_TRUE(admit(a).refused);  // a refusal takes no turn
  // Another address is not held back.
  EXPECT_EQ(admit(key("192.0.2.2")).wait, 0s);
  // A failure of a logon let through pushes the next turn back.
  penalties.failed(a, t0 + 10s);
  EXPECT_EQ(admit(a, 10s).wait, LogonPenalties::penaltyAfter(kFreeLogonFailures + 3));
}

TEST_F(Penalties, ASuccessOrAQuietPeriodForgetsTheAddress) {
  failTimes(a, kFreeLogonFailures + 10);
  EXPECT_TRUE(admit(a, 1s).refused);
  penalties.succeeded(a);
  EXPECT_EQ(admit(a, 1s).wait, 0s);
  EXPECT_EQ(penalties.sources(), 0u);

  failTimes(a, kFreeLogonFailures + 10);
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(kPenaltyQuiet);
  // Until the quiet period ends the address is known: past its penalty one
  // logon goes at once, the next waits the longest penalty.
  EXPECT_EQ(admit(a, quiet - 1s).wait, 0s);
  EXPECT_TRUE(admit(a, quiet - 1s).refused);
  EXPECT_EQ(admit(a, quiet).wait, 0s);
  EXPECT_EQ(penalties.sources(), 0u);
  // Its count starts again.
  penalties.failed(a, t0 + quiet);
  EXPECT_EQ(admit(a, quiet).wait, 0s);
}

TEST_F(Penalties, TheTableIsBoundedAndLetsTheOldestGo) {
  failTimes(a, kFreeLogonFailures + 10);
  for (std::size_t i = 1; i < kPenaltySources; ++i) penalties.failed(nth(static_cast<int>(i)), t0 + 1s);
  EXPECT_EQ(penalties.sources(), kPenaltySources);
  EXPECT_TRUE(admit(a, 2s).refused);
  // One more address: the one whose last failure is oldest goes.
  penalties.failed(key("2001:db8::1"), t0 + 2s);
  EXPECT_EQ(penalties.sources(), kPenaltySources);
  EXPECT_FALSE(admit(a, 2s).refused);
  // Quiet ones go before any other.
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(kPenaltyQuiet);
  penalties.failed(key("2001:db8::2"), t0 + quiet + 1s);
  EXPECT_EQ(penalties.sources(), 2u);
}

}  // namespace
}  // namespace ombrix::test
