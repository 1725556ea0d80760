// A plain TCP connection to an agent on loopback, from a loopback source
// address of the test's choice, that says only what the test sends: for
// peers that hold connections, trickle, register or guess.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "client/ombrix_client.h"
#include "protocol/registry_records.h"
#include "protocol/wire_records.h"

namespace ombrix::test {

struct RawConnection {
  int fd = -1;
  // To the agent's port on 127.0.0.1, from `source`.
  explicit RawConnection(const std::string& port, const char* source = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // 0, or the errno of the send that failed.
  int sendAll(const void* data, std::size_t length) const {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
      const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      p += n;
      length -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  // 0, the errno of the read that failed, or -1 at the end of the stream.
  int recvAll(void* data, std::size_t length) const {
    auto* p = static_cast<unsigned char*>(data);
    while (length > 0) {
      const ssize_t n = ::recv(fd, p, length, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return -1;
      p += n;
      length -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  // A request header and its record; the answer header, or rc 1 when none
  // came.
  MorvekHeader exchange(std::uint32_t command, const void* record = nullptr, std::size_t length = 0) const {
    const MorvekHeader request = makeHeader(command, command);
    MorvekHeader answer = makeHeader(command, command, 1);
    if (sendAll(&request, sizeof request) != 0 || (length != 0 && sendAll(record, length) != 0) ||
        recvAll(&answer, sizeof answer) != 0) {
      answer.rc.store(1);
    }
    return answer;
  }
  // True when the agent's end of the stream (or a reset) has come.
  bool endCame(std::chrono::milliseconds within) const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // True when the agent closed the connection within the time.
  bool closedByAgent(std::chrono::milliseconds within) const {
    timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
};

// The n-th of many loopback source addresses, 127.1.0.1 on, none of them
// an agent's.
inline std::string loopbackSource(int n) {
  return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// The registration record (command 27) of partition `id` as a partition
// agent of the agent that `info` describes sends it; type 0 makes it a
// system-wide agent's, which is refused.
inline S_LPARREG partitionRecord(std::uint32_t id, const client::AgentInfo& info, std::uint8_t type = 1) {
  S_LPARREG r{};
  r.length.store(sizeof r);
  r.partitionId.store(id);
  r.version.store(info.version);
  r.os = info.os;
  r.type = type;
  r.proc = info.proc;
  r.authentication = kLparAuthSystem;
  const std::string name = "LPAR" + std::to_string(id) + ".EXAMPLE.TEST";
  std::memcpy(r.hostName, name.data(), name.size());
  const std::string address = loopbackSource(static_cast<int>(id));
  std::memcpy(r.address, address.data(), address.size());
  return r;
}

// This process's soft limit of open files, raised to its hard limit: the
// tests hold thousands of connections.
inline void raiseOwnDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace ombrix::test
