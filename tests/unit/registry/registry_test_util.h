// Unit-test support for the partition registry: loopback TCP connections
// from chosen source addresses (the list tells registering peers apart by
// address), registration records, and the agent's identity.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent/core/run_state.h"
#include "agent/registry/lpar_list.h"
#include "agent/registry/thread_reg.h"
#include "agent/service/morvek_io.h"
#include "protocol/wire_records.h"

namespace ombrix::test {

inline constexpr std::uint8_t kTestKey = 0xA5;

inline sockaddr_in loopback(const char* address, std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Reads exactly n bytes, waiting at most 20 s for each piece; false on end
// of stream, failure or time-out.
inline bool readAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 20000) != 1) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool writeAll(int fd, const void* data, std::size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// A listening socket on 127.0.0.1 (or only bound: connections are refused
// until listen()).
class Listener {
 public:
  explicit Listener(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback("127.0.0.1");
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    if (listening) listen();
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void listen() const { ::listen(fd_, 8); }
  std::uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // The next connection, or -1 when none comes within 20 s.
  int accept() const {
    pollfd in{fd_, POLLIN, 0};
    if (::poll(&in, 1, 20000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // True when a connection is waiting.
  bool pending() const {
    pollfd in{fd_, POLLIN, 0};
    return ::poll(&in, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A client socket connected from `from` to a listener; -1 on failure.
inline int connectFrom(const Listener& listener, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in source = loopback(from);
  const sockaddr_in target = loopback("127.0.0.1", listener.port());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connected from `from` to a listener; the accepted end is the
// agent's MorvekSocket, which lets the list know before it is closed, as a
// session does.
struct Connected {
  int client = -1;
  MorvekSocket agent;

  Connected(const Listener& listener, const char* from) {
    client = connectFrom(listener, from);
    agent.socket = listener.accept();
  }
  ~Connected() {
    lparConnectionEnds(agent);
    sysio_close(agent);
    ::close(client);
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  // True when the agent ended the connection: the client reads the end of
  // the stream (within 20 s).
  bool endedByAgent() const {
    pollfd in{client, POLLIN, 0};
    char byte;
    return ::poll(&in, 1, 20000) == 1 && ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
  }
  // True while the agent has not ended it.
  bool open() const {
    pollfd in{client, POLLIN, 0};
    return ::poll(&in, 1, 0) == 0;
  }
};

// The keepalive watch a socket carries.
struct Watch {
  int on = 0;
  int idleS = 0;
  int intervalS = 0;
  int probes = 0;
  unsigned userTimeoutMs = 0;
  bool operator==(const Watch&) const = default;
};
inline constexpr Watch kRegWatch{1, kRegPeerWatch.idleS, kRegPeerWatch.intervalS, kRegPeerWatch.probes,
                                 kRegPeerWatch.userTimeoutMs};

inline Watch watchOf(int fd) {
  Watch w;
  socklen_t length = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &w.on, &length);
  if (w.on == 0) return Watch{};
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &w.idleS, &length);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &w.intervalS, &length);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &w.probes, &length);
  getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &w.userTimeoutMs, &length);
  return w;
}

// A partition agent's registration record.
inline S_LPARREG lparRecord(std::uint32_t id, const char* hostName, const char* address = "127.0.0.9") {
  S_LPARREG r{};
  r.length.store(sizeof r);
  r.partitionId.store(id);
  r.version.store(kInterfaceVersion);
  r.os = kOsLinux;
  r.type = 1;
  r.proc = 8;
  r.authentication = kLparAuthSystem;
  std::memset(r.key, kTestKey, sizeof r.key);
  std::memcpy(r.hostName, hostName, strnlen(hostName, sizeof r.hostName - 1));
  std::memcpy(r.address, address, strnlen(address, sizeof r.address - 1));
  return r;
}

// This agent as a system-wide agent (type 0) of partition 1 on a Quenby
// processor.
inline void beSystemWide() {
  gLparSelf = lparRecord(1, "SYS.EXAMPLE.TEST", "127.0.0.1");
  gLparSelf.type = 0;
}

// Sends command `command`'s record on a connection as a peer would (the
// session has read the header) and returns the agent's answer.
template <typename Handler>
MorvekHeader exchange(Connected& c, const S_LPARREG& record, Handler handler, std::uint32_t tag = 7) {
  writeAll(c.client, &record, sizeof record);
  handler(c.agent, tag);
  MorvekHeader answer{};
  readAll(c.client, &answer, sizeof answer);
  return answer;
}

}  // namespace ombrix::test
