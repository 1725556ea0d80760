// Unit-test support for the client service: a connected pair of sockets,
// one end as the agent's MorvekSocket and the other as the peer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/service/morvek_io.h"
#include "protocol/wire_records.h"

namespace ombrix::test {

struct SocketPair {
  MorvekSocket agent;
  int peer = -1;

  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      agent.socket = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    sysio_close(agent);
    closePeer();
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  void send(const std::vector<unsigned char>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(peer, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads what the agent wrote, all of it up to n bytes.
  std::vector<unsigned char> receive(std::size_t n) const {
    std::vector<unsigned char> out(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::read(peer, out.data() + done, n - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }
  MorvekHeader receiveHeader() const {
    MorvekHeader h;
    const auto bytes = receive(sizeof h);
    if (bytes.size() == sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
};

inline std::vector<unsigned char> be32(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

inline std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace ombrix::test
