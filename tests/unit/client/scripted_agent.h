// A loopback stand-in for the agent that answers the first request with a
// byte stream of the test's choosing.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "protocol/partition_records.h"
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

// A loopback listener for the test's agents; empty port when it cannot be
// made.
inline int loopbackListener(std::string& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 4) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = std::to_string(ntohs(a.sin_port));
  }
  return listener;
}

// A response header.
inline Bytes headerOf(std::uint32_t command, std::uint32_t tag, std::int32_t rc) {
  const MorvekHeader header = makeHeader(command, tag, rc);
  const auto* p = reinterpret_cast<const unsigned char*>(&header);
  return Bytes(p, p + sizeof header);
}

// Bytes of a wire record.
template <typename Wire>
Bytes bytesOf(const Wire& wire) {
  const auto* p = reinterpret_cast<const unsigned char*>(&wire);
  return Bytes(p, p + sizeof wire);
}

// What the fake agent answers to a command: an rc and, with rc 0, a record.
struct Reply {
  std::int32_t rc = 0;
  Bytes record;
};

// A loopback agent that serves its connections one after the other,
// request by request, as the agent does: commands 20 (a 512 MHz timebase,
// processor generation `processor`), 21 (every login taken) and 202 (the
// timebase `now`) by default, every other command from `replies` (rc -1
// for one it has not). How its answers go out is the test's choice:
// whole, a byte every 100 ms, or never.
class FakeAgent {
 public:
  enum class Pace { kWhole, kByteByByte, kSilent };
  // The bytes of the answer to a request, for tests that answer out of
  // step; empty: the reply from the table.
  using Answer = std::function<Bytes(std::uint32_t command, std::uint32_t tag)>;

  static constexpr std::uint64_t kNow = 0x0123'4567'89AB'0000ULL;

  explicit FakeAgent(std::map<std::uint32_t, Reply> replies, Pace pace = Pace::kWhole, std::uint8_t processor = 7,
                     Answer answer = {})
      : replies_(std::move(replies)), pace_(pace), processor_(processor), answer_(std::move(answer)) {
    listener_ = loopbackListener(port_);
    if (port_.empty()) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  const std::string& port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_; }
  // Requests read so far, by command.
  int requests(std::uint32_t command) const {
    const std::lock_guard lock(seenMutex_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), command));
  }

 private:
  // Waits up to 50 ms for fd to be readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  // Reads exactly length bytes, or false once the client has gone or the
  // test ends.
  bool read(int fd, unsigned char* data, std::size_t length) {
    while (length > 0) {
      if (stop_) return false;
      if (!readable(fd)) continue;
      const ssize_t n = ::recv(fd, data, length, 0);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }
  Bytes replyTo(std::uint32_t command, std::uint32_t tag) {
    if (answer_) {
      Bytes out = answer_(command, tag);
      if (!out.empty()) return out;
    }
    Reply reply;
    if (const auto found = replies_.find(command); found != replies_.end()) {
      reply = found->second;
    } else if (command == kCmdKivraInfo) {
      KIVRA_INFO info{};
      info.length.store(sizeof info);
      info.mhz.store(4000);
      info.TB_freq.store(512);
      info.version.store(kInterfaceVersion);
      info.os = kOsLinux;
      info.proc = processor_;
      info.sampleInterval.store(1);
      reply.record = bytesOf(info);
    } else if (command == kCmdPartLparStat) {
      P_LPARSTAT stat{};
      stat.length.store(sizeof stat);
      stat.timestamp.store(kNow);
      reply.record = bytesOf(stat);
    } else if (command != kCmdLogin && command != kCmdKeepalive) {
      reply.rc = kRcUnknownOrMalformed;
    }
    Bytes out = headerOf(command, tag, reply.rc);
    if (reply.rc == 0) out.insert(out.end(), reply.record.begin(), reply.record.end());
    return out;
  }
  void send(int fd, const Bytes& bytes) {
    if (pace_ == Pace::kSilent) return;
    if (pace_ == Pace::kWhole) {
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    for (const unsigned char b : bytes) {
      if (stop_ || ::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
      for (int i = 0; i < 2 && !stop_; ++i) readable(fd);
    }
  }
  void serve() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      unsigned char request[sizeof(MorvekHeader)];
      while (read(c, request, sizeof request)) {
        const auto& h = *reinterpret_cast<const MorvekHeader*>(request);
        const std::uint32_t command = h.command.load();
        {
          const std::lock_guard lock(seenMutex_);
          seen_.push_back(command);
        }
        if (command == kCmdLogin || command == kCmdPartSetGroups) {
          unsigned char word[4];
          if (!read(c, word, sizeof word)) break;
          Bytes rest(loadBe<std::uint32_t>(word) - 4);
          if (!read(c, rest.data(), rest.size())) break;
        }
        send(c, replyTo(command, h.tag.load()));
      }
      ::close(c);
    }
  }

  std::map<std::uint32_t, Reply> replies_;
  Pace pace_;
  std::uint8_t processor_;
  Answer answer_;
  int listener_ = -1;
  std::string port_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  mutable std::mutex seenMutex_;
  std::vector<std::uint32_t> seen_;
  std::thread thread_;
};

}  // namespace ombrix::test
