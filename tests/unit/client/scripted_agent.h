// A loopback stand-in for the agent that answers the first request with a
// byte stream of the test's choosing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "protocol/wire_records.h"

namespace ombrix::test {

using Bytes = std::vector<unsigned char>;

// The answer to a data command: a header with rc 0, then the record.
inline Bytes answerWith(std::uint32_t command, const Bytes& record) {
  MorvekHeader header = makeHeader(command, command);
  // Sized once: GCC 12 at -O2 takes an insert after the header for an
  // over-read (-Warray-bounds).
  Bytes out(sizeof header + record.size());
  std::memcpy(out.data(), &header, sizeof header);
  std::copy(record.begin(), record.end(), out.begin() + sizeof header);
  return out;
}

// The answer to a data command with a record of `length` bytes: its length
// word, then bytes counting up from seed.
inline Bytes answerOf(std::uint32_t command, std::uint32_t length, unsigned char seed) {
  Bytes record(length);
  std::iota(record.begin(), record.end(), seed);
  storeBe<std::uint32_t>(record.data(), length);
  return answerWith(command, record);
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
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;
  const std::string& port() const { return port_; }

 private:
  int listener_ = -1;
  std::string port_;
  std::thread thread_;
};

}  // namespace ombrix::test
