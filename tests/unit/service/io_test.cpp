#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "agent/service/morvek_tools.h"
#include "common/byteorder.h"
#include "tests/unit/service/service_fixture.h"

namespace ombrix::test {
namespace {

struct ShortTimeout {
  int saved = gSysioTimeoutMs;
  explicit ShortTimeout(int ms) { gSysioTimeoutMs = ms; }
  ~ShortTimeout() { gSysioTimeoutMs = saved; }
};

TEST(SysioRecv, EndOfStreamTimeOutAndWholeReads) {
  {
    SocketPair p;
    p.closePeer();
    unsigned char buffer[4];
    EXPECT_EQ(sysio_recv(p.agent, buffer, 4), kEndOfStream);
  }
  {
    SocketPair p;
    p.send({1, 2});
    p.closePeer();
    unsigned char buffer[4];
    EXPECT_EQ(sysio_recv(p.agent, buffer, 4), kEndOfStream);
  }
  {
    SocketPair p;
    ShortTimeout quick(50);
    unsigned char buffer[4];
    EXPECT_EQ(sysio_recv(p.agent, buffer, 4), kTimedOut);
    p.send({1, 2});
    EXPECT_EQ(sysio_recv(p.agent, buffer, 4), kTimedOut);
  }
  {
    SocketPair p;
    p.send({1, 2, 3, 4, 5});
    unsigned char buffer[5] = {};
    EXPECT_EQ(sysio_recv(p.agent, buffer, 0), 0);
    EXPECT_EQ(sysio_recv(p.agent, buffer, 5), 0);
    EXPECT_EQ(buffer[4], 5);
  }
}

// Reads of a session run at thousands a second: the descriptor's receive
// time-out is set again about once a second of a shrinking logon deadline,
// not for every read, and never stays short once the deadline is gone.
TEST(SysioRecv, ReceiveTimeOutIsSetAgainOnlyWhenItNoLongerFits) {
  using namespace std::chrono_literals;
  SocketPair p;
  unsigned char buffer[4];
  const auto readOne = [&] {
    p.send({1, 2, 3, 4});
    return sysio_recv(p.agent, buffer, 4);
  };
  // A read that took a while saw at most that much less time left than it
  // was given, and sets the time-out in whole seconds below what was left.
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };
  auto start = Clock::now();
  ASSERT_EQ(readOne(), 0);
  const int unbounded = p.agent.receiveTimeoutMs;
  EXPECT_GE(unbounded, gSysioTimeoutMs - 1000 - msSince(start));
  EXPECT_LE(unbounded, gSysioTimeoutMs);

  start = Clock::now();
  p.agent.deadline = start + 60s;
  ASSERT_EQ(readOne(), 0);
  const int bounded = p.agent.receiveTimeoutMs;
  EXPECT_LE(bounded, 60000);
  EXPECT_GE(bounded, 60000 - 1000 - msSince(start));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(readOne(), 0);
    // It stays while the time left still holds it, however long the reads
    // took.
    if (p.agent.deadline - Clock::now() >= std::chrono::milliseconds(bounded)) {
      EXPECT_EQ(p.agent.receiveTimeoutMs, bounded);
    }
  }

  p.agent.deadline = {};
  start = Clock::now();
  ASSERT_EQ(readOne(), 0);
  EXPECT_GE(p.agent.receiveTimeoutMs, gSysioTimeoutMs - 1000 - msSince(start));

  // A time-out in whole seconds ends before the deadline: the read waits on
  // to the deadline itself.
  start = Clock::now();
  p.agent.deadline = start + 1300ms;
  EXPECT_EQ(sysio_recv(p.agent, buffer, 4), kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1300ms);
}

TEST(SocketRead, HeaderLengthWordCases) {
  const struct {
    std::uint32_t length;
    int rc;
    std::uint32_t stored;
  } cases[] = {{24, 0, 24}, {10, 0, 10}, {0, 0, 0}, {25, kRequestTooLong, 24}, {0xFFFFFFFF, kRequestTooLong, 24}};
  for (const auto& c : cases) {
    SocketPair p;
    p.send(be32(c.length) + std::vector<unsigned char>(20, 7) + std::vector<unsigned char>{9});
    MorvekHeader h;
    EXPECT_EQ(socket_read(p.agent, &h, sizeof h), c.rc) << c.length;
    EXPECT_EQ(h.length.load(), c.stored) << c.length;
    EXPECT_EQ(h.reserved.load(), 0x07070707u);
    // Exactly 24 bytes were taken, whatever the word said.
    unsigned char next = 0;
    EXPECT_EQ(sysio_recv(p.agent, &next, 1), 0);
    EXPECT_EQ(next, 9);
  }
}

// The bytes of a refused read may be a client's password: the trace shows
// none of them.
TEST(SocketRead, ARefusedReadIsNotDumped) {
  FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  FILE* const saved = traceFile;
  traceFile = trace;
  argDebug = kTraceClient;
  {
    SocketPair p;
    p.send(be32(25) + std::vector<unsigned char>(20, 0x5A));
    MorvekHeader h;
    EXPECT_EQ(socket_read(p.agent, &h, sizeof h), kRequestTooLong);
    SocketPair q;
    q.send(be32(0xFFFF) + std::vector<unsigned char>(kMaxLogonRecord - 4, 0x5A));
    ReadRecord record;
    EXPECT_EQ(socket_readv(q.agent, record, kMaxLogonRecord, 8), kRequestTooLong);
  }
  argDebug = 0;
  traceFile = saved;
  std::rewind(trace);
  std::string text;
  for (int c; (c = std::fgetc(trace)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(trace);
  EXPECT_NE(text.find("Request too big"), std::string::npos);
  EXPECT_EQ(text.find("5A5A"), std::string::npos);
  EXPECT_EQ(text.find("ZZZZ"), std::string::npos);
}

TEST(SocketReadv, LengthWordIsBounded) {
  const struct {
    std::vector<unsigned char> bytes;
    std::uint32_t maximum;
    std::uint32_t minimum;
    int rc;
    std::uint32_t size;
  } cases[] = {
      {be32(8) + be32(0xABCD0123), 0, 4, 0, 8},
      {be32(4), 0, 4, 0, 4},
      {be32(4096) + std::vector<unsigned char>(4092, 1), 4096, 17, 0, 4096},
      {be32(5000) + std::vector<unsigned char>(4092, 1), 4096, 17, kRequestTooLong, 4096},
      {be32(0xFFFFFFFF) + std::vector<unsigned char>(4092, 1), 4096, 17, kRequestTooLong, 4096},
      {be32(10) + std::vector<unsigned char>(6, 1), 4096, 17, EINVAL, 0},
      {be32(0), 4096, 17, EINVAL, 0},
      {be32(3), 0, 4, EINVAL, 0},
      {be32(40) + std::vector<unsigned char>(10, 1), 0, 4, kEndOfStream, 0},
  };
  for (const auto& c : cases) {
    SocketPair p;
    p.send(c.bytes + std::vector<unsigned char>{0x5A});
    if (c.rc == kEndOfStream) p.closePeer();
    ReadRecord record;
    EXPECT_EQ(socket_readv(p.agent, record, c.maximum, c.minimum), c.rc) << c.bytes.size();
    EXPECT_EQ(record.size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(loadBe<std::uint32_t>(record.data()), c.size);
    }
    if (c.rc != kEndOfStream) {
      unsigned char next = 0;
      EXPECT_EQ(sysio_recv(p.agent, &next, 1), 0);
      EXPECT_EQ(next, 0x5A) << "the record's bytes were all taken";
    }
  }
}

TEST(SocketWrite, WritesEverythingAndJoinsHeaderAndRecord) {
  SocketPair p;
  std::vector<unsigned char> big(10000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(socket_write(p.agent, big.data(), static_cast<std::uint32_t>(big.size()), "big"), 10000);
  EXPECT_EQ(p.receive(big.size()), big);

  const MorvekHeader h = makeHeader(20, 5);
  const unsigned char record[64] = {0, 0, 0, 64};
  EXPECT_EQ(socket_write2(p.agent, &h, sizeof h, "h", record, sizeof record, "r"), 88);
  const auto got = p.receive(88);
  ASSERT_EQ(got.size(), 88u);
  EXPECT_EQ(std::memcmp(got.data(), &h, 24), 0);
  EXPECT_EQ(got[27], 64);

  p.closePeer();
  EXPECT_EQ(socket_write(p.agent, big.data(), 24, "gone"), -1);
}

TEST(Keepalive, SendsTheRequestAndReadsTheAnswer) {
  SocketPair p;
  const MorvekHeader answer = makeHeader(kCmdKeepalive, 0);
  p.send(std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(&answer),
                                    reinterpret_cast<const unsigned char*>(&answer) + 24));
  EXPECT_EQ(keepalive(p.agent), 0);
  const MorvekHeader sent = p.receiveHeader();
  EXPECT_EQ(sent.command.load(), 900u);
  EXPECT_EQ(sent.length.load(), 24u);
  p.closePeer();
  EXPECT_NE(keepalive(p.agent), 0);
}

TEST(SysioListen, PortInUseLeavesTheSocketClosed) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MorvekSocket first;
  ASSERT_EQ(sysio_listen(first, reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr), 0);
  socklen_t length = sizeof address;
  getsockname(first.socket, reinterpret_cast<sockaddr*>(&address), &length);
  MorvekSocket second;
  EXPECT_EQ(sysio_listen(second, reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr), EADDRINUSE);
  EXPECT_EQ(second.socket, -1);

  // A plain connection needs no handshake.
  MorvekSocket client;
  ASSERT_EQ(sysio_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr), 0);
  MorvekSocket accepted;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ASSERT_EQ(sysio_accept(first, accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
  EXPECT_EQ(accepted.environment, nullptr);
  EXPECT_EQ(sysio_handshake(accepted), 0);
  EXPECT_EQ(accepted.secureSocket, nullptr);
  sysio_close(client);
  sysio_close(accepted);
  sysio_close(first);
  EXPECT_EQ(first.socket, -1);
}

// A loopback TCP connection: the agent's end accepted by the layer, the
// peer's a plain descriptor.
struct TcpPair {
  MorvekSocket listener;
  MorvekSocket agent;
  int peer = -1;

  TcpPair() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sysio_listen(listener, reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr) != 0) return;
    socklen_t length = sizeof address;
    getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length);
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    sysio_accept(listener, agent, reinterpret_cast<sockaddr*>(&from), &fromLength);
  }
  ~TcpPair() {
    sysio_close(agent);
    sysio_close(listener);
    if (peer >= 0) ::close(peer);
  }
  static bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 10000) == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
};

// The agent answers and ends the connection while bytes of the peer are
// still unread, and the peer reads only afterwards (after more bytes of
// its own, while the agent lingers): it gets the answer and then the end
// of the stream. A close with the bytes unread would have sent a reset.
TEST(SysioFinish, ThePeerReadsTheAnswerAndTheEndNotAReset) {
  for (const int lingerMs : {0, kLingerMs}) {
    TcpPair p;
    ASSERT_GE(p.agent.socket, 0);
    const std::string unread(100, 'u');
    ASSERT_EQ(::send(p.peer, unread.data(), unread.size(), 0), static_cast<ssize_t>(unread.size()));
    ASSERT_TRUE(TcpPair::waitFor(p.agent.socket, POLLIN));
    ASSERT_EQ(sysio_send(p.agent, "DONE", 4), 0);
    std::thread finisher([&] { sysio_finish(p.agent, lingerMs); });
    // The end of the stream comes before the agent stops reading.
    EXPECT_TRUE(TcpPair::waitFor(p.peer, POLLRDHUP)) << lingerMs;
    if (lingerMs > 0) {
      EXPECT_EQ(::send(p.peer, unread.data(), unread.size(), MSG_NOSIGNAL), 100) << std::strerror(errno);
    }
    ::shutdown(p.peer, SHUT_WR);
    finisher.join();
    EXPECT_EQ(p.agent.socket, -1);
    char answer[8] = {};
    EXPECT_EQ(::recv(p.peer, answer, 4, MSG_WAITALL), 4) << lingerMs << ": " << std::strerror(errno);
    EXPECT_STREQ(answer, "DONE");
    EXPECT_EQ(::recv(p.peer, answer, sizeof answer, 0), 0) << lingerMs << ": " << std::strerror(errno);
  }
}

TEST(SysioStrerror, SystemAndTlsCodes) {
  EXPECT_STREQ(sysio_strerror(ENOENT), std::strerror(ENOENT));
  EXPECT_STRNE(sysio_strerror(-1), "");
}

}  // namespace
}  // namespace ombrix::test
