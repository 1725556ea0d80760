// The client reads answers through an inbox: however the agent's bytes are
// cut into pieces, every answer comes out whole, in order, and bytes read
// ahead are kept for the next answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"

namespace ombrix::test {
namespace {

using Bytes = std::vector<unsigned char>;

// The answer to a data command: a header with rc 0, then a record of
// `length` bytes (its length word, then bytes counting up from seed).
Bytes answerOf(std::uint32_t command, std::uint32_t length, unsigned char seed) {
  MorvekHeader header = makeHeader(command, command);
  Bytes out(reinterpret_cast<unsigned char*>(&header), reinterpret_cast<unsigned char*>(&header) + sizeof header);
  Bytes record(length);
  std::iota(record.begin(), record.end(), seed);
  storeBe<std::uint32_t>(record.data(), length);
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// A loopback agent of one connection that, once the first request has come,
// sends `stream` in the given pieces, a little apart, then waits for the
// client to hang up.
class ScriptedAgent {
 public:
  ScriptedAgent(Bytes stream, std::vector<std::size_t> pieces) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    port_ = std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, stream = std::move(stream), pieces = std::move(pieces)] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      unsigned char request[sizeof(MorvekHeader)];
      if (::recv(c, request, sizeof request, MSG_WAITALL) == static_cast<ssize_t>(sizeof request)) {
        std::size_t at = 0;
        for (std::size_t piece : pieces) {
          piece = std::min(piece, stream.size() - at);
          ::send(c, stream.data() + at, piece, MSG_NOSIGNAL);
          at += piece;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::send(c, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      }
      char drained[64];
      while (::recv(c, drained, sizeof drained, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~ScriptedAgent() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  const std::string& port() const { return port_; }

 private:
  int listener_ = -1;
  std::string port_;
  std::thread thread_;
};

struct Case {
  const char* what;
  std::vector<std::uint32_t> lengths;  // records of the answers, sent as one stream
  std::vector<std::size_t> pieces;     // how the stream is cut (the rest in one piece)
};

TEST(ClientInbox, AnswersComeOutWholeHoweverTheyAreCut) {
  const Case cases[] = {
      {"two answers in one piece", {40, 60}, {}},
      {"a byte at a time", {12, 9}, std::vector<std::size_t>(80, 1)},
      {"a long record begun in the inbox", {10000, 30}, {24 + 3000, 4000}},
      {"a header cut inside its words", {5000}, {3, 10, 20}},
      {"a long record, then a short one read ahead", {70000, 16}, {24 + 70000 + 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      const Bytes answer = answerOf(26, c.lengths[i], static_cast<unsigned char>(i + 1));
      expected.emplace_back(answer.begin() + sizeof(MorvekHeader), answer.end());
      stream.insert(stream.end(), answer.begin(), answer.end());
    }
    const ScriptedAgent agent(stream, c.pieces);
    ASSERT_FALSE(agent.port().empty());
    client::Connection connection;
    ASSERT_EQ(connection.open("127.0.0.1", agent.port(), {}, 5000), 0) << connection.error();
    for (const Bytes& want : expected) {
      std::int32_t rc = -1;
      Bytes record;
      ASSERT_EQ(connection.requestRecord(26, rc, record), 0) << connection.error();
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(record, want);
    }
    connection.close();
  }
}

}  // namespace
}  // namespace ombrix::test
