// A session against peers that misbehave: bytes that trickle in, a client
// that never logs in, a malformed logon record, logons that keep failing;
// and a partition agent that registers and never logs in.
// Each session runs on one end of a socket pair; the test is the peer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "agent/core/trace.h"
#include "agent/dispatch/kivra_info.h"
#include "agent/dispatch/login.h"
#include "agent/dispatch/session.h"
#include "client/ombrix_client.h"
#include "common/pd_msg.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/unit/registry/registry_test_util.h"
#include "tests/unit/service/service_fixture.h"

namespace ombrix::test {
namespace {

using namespace std::chrono_literals;

struct ShortTimeouts {
  int savedIo = gSysioTimeoutMs;
  int savedLogon = gLogonDeadlineMs;
  ShortTimeouts(int ioMs, int logonMs) {
    gSysioTimeoutMs = ioMs;
    gLogonDeadlineMs = logonMs;
  }
  ~ShortTimeouts() {
    gSysioTimeoutMs = savedIo;
    gLogonDeadlineMs = savedLogon;
  }
};

TEST(ReadDeadline, APeerThatTricklesCannotStretchARead) {
  ShortTimeouts quick(300, 60000);
  SocketPair p;
  std::atomic<bool> stop{false};
  // A byte every 100 ms: each arrives well within the time-out, the whole
  // header would take 2.4 s.
  std::thread trickle([&] {
    for (int i = 0; i < 24 && !stop; ++i) {
      p.send({0});
      std::this_thread::sleep_for(100ms);
    }
  });
  unsigned char header[24];
  EXPECT_EQ(sysio_recv(p.agent, header, sizeof header), kTimedOut);
  stop = true;
  trickle.join();
}

TEST(ReadDeadline, TheConnectionsDeadlineEndsAReadBeforeTheTimeOut) {
  SocketPair p;
  p.agent.deadline = std::chrono::steady_clock::now() + 100ms;
  unsigned char byte = 0;
  EXPECT_EQ(sysio_recv(p.agent, &byte, 1), kTimedOut);
  p.send({7});
  p.agent.deadline = {};
  EXPECT_EQ(sysio_recv(p.agent, &byte, 1), 0);
  EXPECT_EQ(byte, 7);
}

// A session on the agent's end of a pair, in a thread of its own, with the
// message log and the trace in a root of the test's own.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a session that has ended fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    closeMessageLog();
    resetReportBursts();
    trace_ = std::tmpfile();
    savedTrace_ = traceFile;
    traceFile = trace_;
    argDebug = kTraceClient;
    std::memset(gAuthenticationKey, 0x5A, kAuthKeySize);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    auto* record = new SessionRecord;
    record->connection.socket = fds[0];
    int figure = 0;
    ASSERT_EQ(admitSession(record->peerAddress, figure), Refusal::kNone);
    thread_ = std::thread([record] { thread_server(record); });
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    if (thread_.joinable()) thread_.join();
    if (HasFailure()) std::fprintf(stderr, "%s", traced().c_str());
    argDebug = 0;
    traceFile = savedTrace_;
    std::fclose(trace_);
    std::memset(gAuthenticationKey, 0, kAuthKeySize);
    closeMessageLog();
  }

  void send(const std::vector<unsigned char>& bytes) const {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  }
  static std::vector<unsigned char> header(std::uint32_t command, std::uint32_t clientType = 0) {
    MorvekHeader h{};
    h.length.store(sizeof h);
    h.command.store(command);
    h.clientType.store(clientType);
    const auto* b = reinterpret_cast<const unsigned char*>(&h);
    return {b, b + sizeof h};
  }
  // The next answer header, or nothing when the session closed the
  // connection.
  std::optional<MorvekHeader> answer() const {
    MorvekHeader h;
    std::size_t done = 0;
    while (done < sizeof h) {
      const ssize_t n = ::read(peer_, reinterpret_cast<char*>(&h) + done, sizeof h - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return h;
  }
  // Drops a record of `length` bytes that follows an answer header.
  void skip(std::uint32_t length) const {
    std::vector<char> sink(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::read(peer_, sink.data() + done, length - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // The session ended the connection: its end of the stream came. The peer
  // then goes too, which the agent may be waiting for.
  bool ended() {
    const bool closed = !answer().has_value();
    ::close(peer_);
    peer_ = -1;
    thread_.join();
    return closed;
  }
  // The peer goes; the session ends with it.
  void hangUp() {
    ::close(peer_);
    peer_ = -1;
    thread_.join();
  }
  // The session still answers a keepalive once a logon deadline of 500 ms
  // has passed.
  void answersAfterTheDeadline() {
    std::this_thread::sleep_for(800ms);
    send(header(kCmdKeepalive));
    const auto keepalive = answer();
    ASSERT_TRUE(keepalive.has_value());
    EXPECT_EQ(keepalive->command.load(), kCmdKeepalive);
  }
  std::string traced() const {
    std::fflush(trace_);
    std::rewind(trace_);
    std::string text;
    for (int c; (c = std::fgetc(trace_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }
  static std::vector<unsigned char> keyRecord(unsigned char fill) {
    std::array<unsigned char, kAuthKeySize> key;
    key.fill(fill);
    return client::keyLogonRecord(key);
  }
  // Command 20 as a partition client, whose logons are by key.
  void asPartitionClient() {
    send(header(kCmdKivraInfo, 1));
    ASSERT_TRUE(answer().has_value());
    skip(sizeof gKivraInfo);  // the agent-information record
  }

  TempRoot root;
  ScopedEnv env{"OMBRIX_ROOT", root.path().string()};

 private:
  int peer_ = -1;
  std::thread thread_;
  FILE* trace_ = nullptr;
  FILE* savedTrace_ = nullptr;
};

class SilentClient : public SessionTest {
  ShortTimeouts quick_{60000, 300};
};

TEST_F(SilentClient, IsDisconnectedAtTheLogonDeadline) { EXPECT_TRUE(ended()); }

class KeyClient : public SessionTest {
 protected:
  ShortTimeouts quick_{60000, 500};
};

TEST_F(KeyClient, ALoggedInClientOutlivesTheLogonDeadline) {
  const int loggedIn = sessionsIn(Pool::kLoggedIn);
  asPartitionClient();
  EXPECT_EQ(sessionsIn(Pool::kPreLogin), 1);
  send(header(kCmdLogin, 1) + keyRecord(0x5A));
  const auto logon = answer();
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logon->rc.load(), kRcOk);
  // It leaves the pre-login pool for the logged-in one (after its answer).
  EXPECT_TRUE(waitUntil([&] { return sessionsIn(Pool::kLoggedIn) == loggedIn + 1; }, 10s));
  EXPECT_EQ(sessionsIn(Pool::kPreLogin), 0);
  answersAfterTheDeadline();
  hangUp();
  EXPECT_EQ(sessionsIn(Pool::kLoggedIn), loggedIn);
}

// With the logged-in pool full, a right key is refused, never answered rc 0
// for a session that then cannot be counted.
TEST_F(KeyClient, WithNoRoomForAnotherClientALogonIsRefusedAndTheSessionEnds) {
  std::vector<sockaddr_storage> others;
  while (sessionsIn(Pool::kLoggedIn) < kMaxLoggedIn) {
    sockaddr_storage other{};
    auto* in = reinterpret_cast<sockaddr_in*>(&other);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0A000000u + static_cast<std::uint32_t>(others.size()));
    int figure = 0;
    ASSERT_EQ(admitSession(other, figure), Refusal::kNone);
    Pool pool = Pool::kPreLogin;
    ASSERT_TRUE(moveSession(other, pool, Pool::kLoggedIn));
    others.push_back(other);
  }
  asPartitionClient();
  send(header(kCmdLogin, 1) + keyRecord(0x5A));
  const auto logon = answer();
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logon->rc.load(), kRcLoginRefused);
  EXPECT_TRUE(ended());
  EXPECT_EQ(sessionsIn(Pool::kPreLogin), 0);
  for (const auto& other : others) releaseSession(other, Pool::kLoggedIn);
}

TEST_F(KeyClient, TheThirdRefusedLogonEndsTheSessionAndOneLineIsLogged) {
  asPartitionClient();
  for (int i = 0; i < kMaxFailedLogons; ++i) {
    send(header(kCmdLogin, 1) + keyRecord(0x11));
    const auto logon = answer();
    ASSERT_TRUE(logon.has_value()) << i;
    EXPECT_EQ(logon->rc.load(), kRcLoginRefused);
  }
  EXPECT_TRUE(ended());
  std::vector<std::string> lines;
  for (const auto& line : root.logLines()) lines.push_back(withoutLine(line));
  ASSERT_EQ(lines.size(), 2u);  // the rest of the burst is held back
  EXPECT_EQ(lines[0], "Warning - Logon failed for user (key) from  (rc -21). [morvek_tools]");
  EXPECT_EQ(lines[1], "Warning - Session with  ended: too many failed logons. [morvek]");
}

TEST_F(KeyClient, AMalformedLogonRecordEndsTheSessionAndNothingOfItIsTraced) {
  // The length word says 33 bytes, the user and password fields 4 and 16:
  // the password's last 12 bytes lie beyond what the word announced.
  const std::string fields = "ZGVtc2VjcmV0cGFzc3dvcmQx";
  send(header(kCmdLogin) + be32(33) + be32(0) + be32(4) + be32(20) + std::vector<unsigned char>{kLogonLocal} +
       bytesOf(fields));
  const auto logon = answer();
  ASSERT_TRUE(logon.has_value());
  EXPECT_EQ(logon->rc.load(), kRcUnknownOrMalformed);
  EXPECT_TRUE(ended());
  const std::string t = traced();
  EXPECT_EQ(t.find("c3dvcmQx"), std::string::npos);
  EXPECT_EQ(t.find("cGFz"), std::string::npos);
  EXPECT_EQ(t.find("Request too big"), std::string::npos);
  EXPECT_NE(t.find("sys_login- logon length 33"), std::string::npos);
}

// A partition agent's registration connection at a system-wide agent: it
// never logs in, and keeps the connection with a keepalive every 180 s.
class RegisteringPeer : public SessionTest {
 protected:
  void SetUp() override {
    beSystemWide();
    lpar_init_list();
    SessionTest::SetUp();
  }
  void TearDown() override {
    SessionTest::TearDown();
    lpar_free_list();
    gLparSelf = S_LPARREG{};
  }
  // Command 27 with the record; the agent's rc.
  std::int32_t registerAs(const S_LPARREG& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    send(header(kCmdSysRegister) + std::vector<unsigned char>(bytes, bytes + sizeof record));
    const auto registered = answer();
    return registered.has_value() ? registered->rc.load() : 1;
  }

 private:
  ShortTimeouts quick_{60000, 500};
};

TEST_F(RegisteringPeer, ARegisteredPartitionAgentOutlivesTheLogonDeadline) {
  const int registered = sessionsIn(Pool::kRegistered);
  ASSERT_EQ(registerAs(lparRecord(5, "LPAR5.EXAMPLE.TEST")), kRcOk);
  // It leaves the pre-login pool for the registration pool (after its
  // answer).
  EXPECT_TRUE(waitUntil([&] { return sessionsIn(Pool::kRegistered) == registered + 1; }, 10s));
  EXPECT_EQ(sessionsIn(Pool::kPreLogin), 0);
  answersAfterTheDeadline();
  hangUp();
  EXPECT_EQ(sessionsIn(Pool::kRegistered), registered);
}

TEST_F(RegisteringPeer, ARefusedRegistrationKeepsTheLogonDeadline) {
  S_LPARREG systemWide = lparRecord(5, "LPAR5.EXAMPLE.TEST");
  systemWide.type = 0;
  const int registered = sessionsIn(Pool::kRegistered);
  ASSERT_EQ(registerAs(systemWide), kRcUnknownOrMalformed);
  EXPECT_EQ(sessionsIn(Pool::kPreLogin), 1);
  EXPECT_EQ(sessionsIn(Pool::kRegistered), registered);
  EXPECT_TRUE(ended());
  EXPECT_EQ(sessionsIn(Pool::kPreLogin), 0);
}

}  // namespace
}  // namespace ombrix::test
