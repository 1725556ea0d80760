// What the targets of the agent's network input share: a connection whose
// client side sends the fuzzer's bytes, and the message log kept quiet.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "agent/service/morvek_io.h"
#include "common/byteorder.h"
#include "common/pd_msg.h"
#include "protocol/wire_records.h"

namespace ombrix::fuzz {

// Inputs above this are not tried: all of one fits in the socket's buffer,
// so that it is written before the agent reads.
inline constexpr std::size_t kMaxWireInput = 32 * 1024;

// Reports go to /dev/null (hostile inputs make warnings at will), and no
// read waits long (the client's side is closed once written, so none
// should wait at all).
inline void quietAgent() {
  FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  logFile.store(sink);
  gSysioTimeoutMs = 1000;
}

// A connected socket pair: the agent's end, and the client's, which sends
// the bytes and then stops sending (the agent reads them, then end of
// stream) and receives what the agent answers.
class WirePair {
 public:
  MorvekSocket agent;

  explicit WirePair(std::span<const std::uint8_t> bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    agent.socket = fds[0];
    client_ = fds[1];
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(client_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(client_, SHUT_WR);
  }
  ~WirePair() {
    sysio_close(agent);
    ::close(client_);
  }
  WirePair(const WirePair&) = delete;
  WirePair& operator=(const WirePair&) = delete;

  // The next n bytes the agent wrote, or fewer when it wrote no more.
  std::vector<std::uint8_t> answer(std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(client_, out.data() + done, n - done, MSG_DONTWAIT);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }

  // The agent's next response header; aborts unless it is a whole header
  // of length 24 that answers command with tag.
  MorvekHeader response(std::uint32_t command, std::uint32_t tag) const {
    const std::vector<std::uint8_t> bytes = answer(kHeaderSize);
    if (bytes.size() != kHeaderSize) std::abort();
    MorvekHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.length.load() != kHeaderSize || header.command.load() != command || header.tag.load() != tag) {
      std::abort();
    }
    return header;
  }

 private:
  int client_ = -1;
};

// The big-endian word at offset of bytes (0 past their end).
inline std::uint32_t wordAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return offset + 4 <= bytes.size() ? loadBe<std::uint32_t>(bytes.data() + offset) : 0;
}

}  // namespace ombrix::fuzz
