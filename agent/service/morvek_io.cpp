/*
 * Carries bytes over TCP, plain or through OpenSSL. sysio_listen, sysio_accept and sysio_connect
 * fill a MorvekSocket, which can hold its own reference to a TLS context; sysio_handshake then
 * makes the secure socket, through which later sends and reads go. Both loop until the whole
 * length is done or something fails, and reads and handshakes end at a deadline. Failures come
 * back as codes that sysio_strerror turns into text. A connection ends with sysio_close, or with
 * sysio_finish when the peer should still get the last bytes.
 */
#include "agent/service/morvek_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/core/trace.h"
#include "agent/platform/host.h"
#include "agent/service/tls_socket.h"

namespace ombrix {

// The limit for one whole read or handshake, not for each recv: 300000 ms are five minutes. At
// zero or below, a plain read times out at once and a TLS handshake is refused.
int gSysioTimeoutMs = 300000;

namespace {

// The format takes the code first and its text second. Callers copy errno before they trace, since
// tracing can change it.
void traceCode(std::uint32_t bit, const char* format, int code) {
  if (traceOn(bit)) {
    PrintBuffer pb(traceFile);
    pb.printf(format, code, sysio_strerror(code));
  }
}

void traceText(std::uint32_t bit, const char* text) { traceIf(bit, "debug- %s\n", text); }

int setOption(int fd, int level, int name) {
  const int one = 1;
  return setsockopt(fd, level, name, &one, sizeof one) == 0 ? 0 : errno;
}

// A reference of the connection's own to the context: the environment's
// owner may release it while the connection still makes its secure socket.
void holdContext(MorvekSocket& s, SSL_CTX* context) {
  if (context != nullptr && SSL_CTX_up_ref(context) != 1) context = nullptr;
  // Overwrites the pointer without releasing it, so the socket must hold no context when this is
  // called: sysio_accept resets it first, and sysio_use_environment frees the old reference.
  s.environment = context;
}

using Clock = std::chrono::steady_clock;

// The time a read or handshake that starts now must end by.
Clock::time_point deadlineOf(const MorvekSocket& s) {
  const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(gSysioTimeoutMs);
  // A default-constructed deadline means the connection has none of its own. Otherwise the earlier
  // time wins: with the limit at 300 s and a deadline 20 s away, the read gets 20 s.
  return s.deadline != Clock::time_point{} && s.deadline < limit ? s.deadline : limit;
}

int millisecondsUntil(Clock::time_point deadline) {
  // The cast drops fractions, so less than a full millisecond counts as no time left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The socket's receive time-out is set in whole seconds below the time left
// and kept while it neither outlasts that time nor falls more than a step
// short of it: a session's shrinking logon deadline costs a setsockopt a
// second rather than one a request.
constexpr int kTimeoutStepMs = 1000;

// A set value of 0 never fits, because SO_RCVTIMEO takes zero as no time-out at all. With 4000
// set, 4000 to 5999 ms left keep it; 3999 or 6000 call for a new one.
bool timeoutFits(int setMs, int leftMs) { return setMs > 0 && setMs <= leftMs && leftMs - setMs < 2 * kTimeoutStepMs; }

// 4700 ms left become 4000, while 700 stay 700. Rounding the latter down would give 0, which waits
// without limit.
int timeoutFor(int leftMs) { return leftMs > kTimeoutStepMs ? leftMs - leftMs % kTimeoutStepMs : leftMs; }

// Blocking recvs until one gets something or the deadline passes: the
// recv's result, or -1 with errno 62 on a time-out.
long recvBy(const MorvekSocket& s, void* data, std::size_t length, Clock::time_point deadline) {
  while (true) {
    const int leftMs = millisecondsUntil(deadline);
    if (leftMs <= 0) {
      errno = ETIME;
      return -1;
    }
    if (!timeoutFits(s.receiveTimeoutMs, leftMs)) {
      const int timeoutMs = timeoutFor(leftMs);
      const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      if (setsockopt(s.socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
      // Remembered only after the kernel took it; otherwise a later call would rely on a time-out
      // that is not set.
      s.receiveTimeoutMs = timeoutMs;
    }
    const ssize_t n = ::recv(s.socket, data, length, 0);
    // EAGAIN: the socket's time-out, which may come before the deadline.
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  }
}

// A peer that keeps sending is not read for ever: past this many bytes the
// connection is closed as it is.
constexpr std::size_t kMostDropped = 1 << 20;

// Reads and drops the peer's input until it ends its side, fails, or
// lingerMs have passed; returns the number of bytes dropped.
std::size_t discardInput(int fd, int lingerMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(lingerMs);
  char sink[4096];
  std::size_t dropped = 0;
  // The limit is tested before each recv, so the total can pass it by up to 4095 bytes. The clock
  // is read only when no input is waiting; while there is more, the byte limit is what ends the
  // loop.
  while (dropped < kMostDropped) {
    // MSG_DONTWAIT keeps the recv from blocking on a blocking socket, so that the poll below does
    // the waiting and lingerMs holds.
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const int leftMs = millisecondsUntil(deadline);
    if (leftMs <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, leftMs) < 0 && errno != EINTR) break;
  }
  return dropped;
}

}  // namespace

// Resets the socket without closing it, so it must not be open on entry. On failure everything
// opened here is closed again and the errno value is returned.
int sysio_listen(MorvekSocket& s, const sockaddr* address, unsigned length, const SslEnvironment* environment) {
  s = MorvekSocket{};
  s.socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.socket < 0) {
    const int rc = errno;
    traceCode(kTraceBase, "debug- sysio_listen- socket open failed: %d-%s\n", rc);
    return rc;
  }
  int rc = setOption(s.socket, IPPROTO_TCP, TCP_NODELAY);
  // Each step runs only while rc is 0, and failed names the step that set it, so one exit traces
  // and cleans up for all of them.
  const char* failed = "debug- sysio_listen- setsockopt(TCP_NODELAY) failed: %d-%s\n";
  if (rc == 0) {
    // Has to come before bind, which is where it counts: it lets a restarted agent take its port
    // while old connections are still in TIME_WAIT.
    rc = setOption(s.socket, SOL_SOCKET, SO_REUSEADDR);
    failed = "debug- sysio_listen- setsockopt(SO_REUSEADDR) failed: %d-%s\n";
  }
  if (rc == 0 && ::bind(s.socket, address, length) != 0) {
    rc = errno;
    failed = "debug- sysio_listen- bind failed: %d-%s\n";
  }
  // The system's longest queue: a burst of connections waits for accept
  // instead of being refused or retried by the peers' kernels.
  if (rc == 0 && ::listen(s.socket, SOMAXCONN) != 0) {
    rc = errno;
    failed = "debug- sysio_listen- listen failed: %d-%s\n";
  }
  if (rc != 0) {
    traceCode(kTraceBase, failed, rc);
    sysio_close(s);
    return rc;
  }
  sysio_use_environment(s, environment);
  return 0;
}

// Exchanges no TLS bytes: the handshake is a separate call, so a slow peer does not hold up the
// thread that accepts.
int sysio_accept(const MorvekSocket& listener, MorvekSocket& s, sockaddr* peer, socklen_t* peerLength) {
  s = MorvekSocket{};
  const int fd = ::accept4(listener.socket, peer, peerLength, SOCK_CLOEXEC);
  if (fd < 0) {
    const int rc = errno;
    traceCode(kTraceClient, "debug- sysio_accept- accept failed: %d-%s\n", rc);
    return rc;
  }
  s.socket = fd;
  holdContext(s, listener.environment);
  // Requests and answers are small: never hold one back.
  setOption(fd, IPPROTO_TCP, TCP_NODELAY);
  if (traceOn(kTraceClient)) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    char from[64];
    char to[64];
    PrintBuffer pb(traceFile);
    pb.printf("debug- sysio_accept- Connection accepted from %s to %s.\n",
              ipAddressAndPortString(peer, from, sizeof from),
              ipAddressAndPortString(reinterpret_cast<sockaddr*>(&local), to, sizeof to));
  }
  return 0;
}

int sysio_connect(MorvekSocket& s, const sockaddr* address, unsigned length, const SslEnvironment* environment) {
  s = MorvekSocket{};
  s.socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.socket < 0) {
    const int rc = errno;
    traceCode(kTraceBase, "debug- sysio_connect- socket open failed: %d-%s\n", rc);
    return rc;
  }
  if (::connect(s.socket, address, length) != 0) {
    const int rc = errno;
    traceCode(kTraceBase, "debug- sysio_connect- connect failed: %d-%s\n", rc);
    sysio_close(s);
    return rc;
  }
  // Taken only once connected. This merely stores the context; the connection is still plain until
  // sysio_handshake has run.
  sysio_use_environment(s, environment);
  if (traceOn(kTraceBase)) {
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    getsockname(s.socket, reinterpret_cast<sockaddr*>(&local), &localLength);
    char from[64];
    char to[64];
    PrintBuffer pb(traceFile);
    pb.printf("debug- sysio_connect- Connected from %s to %s.\n",
              ipAddressAndPortString(reinterpret_cast<sockaddr*>(&local), from, sizeof from),
              ipAddressAndPortString(address, to, sizeof to));
  }
  return 0;
}

// Without a context there is nothing to do and the connection stays plain. On failure nothing is
// released here: the caller's sysio_close frees the secure socket and the descriptor.
int sysio_handshake(MorvekSocket& s, const char* expectedHost) {
  if (s.environment == nullptr) return 0;
  // OpenSSL queues errors per thread, and one left from an earlier call could be taken for the
  // cause of a failure below.
  ERR_clear_error();
  s.secureSocket = SSL_new(s.environment);
  if (s.secureSocket == nullptr) {
    const int rc = tls_failure();
    traceCode(kTraceClient, "debug- sysio_handshake- zrk_secure_soc_open failed: %d-%s\n", rc);
    return rc;
  }
  if (SSL_set_fd(s.secureSocket, s.socket) != 1) {
    const int rc = tls_failure();
    traceCode(kTraceClient, "debug- sysio_handshake- set ZRK_FD failed: %d-%s\n", rc);
    return rc;
  }
  int on = 1;
  // Non-blocking, so that an OpenSSL call returns when it would have to wait; on a blocking socket
  // it could sit in the kernel past the deadline.
  if (ioctl(s.socket, FIONBIO, &on) != 0) {
    const int rc = errno;
    traceCode(kTraceClient, "debug- sysio_handshake- ioctl(FIONBIO) failed: %d-%s\n", rc);
    return rc;
  }
  // Every wait of a secure socket ends at a deadline.
  if (gSysioTimeoutMs <= 0) {
    traceCode(kTraceClient, "debug- sysio_handshake- set ZRK_SKIO_TIMEOUT failed: %d-%s\n", kTlsInvalidArgument);
    return kTlsInvalidArgument;
  }
  // The name must be set before the handshake, which is when OpenSSL examines the peer's
  // certificate. With nullptr no name is set.
  if (expectedHost != nullptr) {
    const int rc = tls_expect_host(s.secureSocket, expectedHost);
    if (rc != 0) {
      traceCode(kTraceClient, "debug- sysio_handshake- set peer name failed: %d-%s\n", rc);
      return rc;
    }
  }
  const int rc = tls_handshake(s.secureSocket, deadlineOf(s));
  if (rc != 0) {
    traceCode(kTraceClient, "debug- sysio_handshake- zrk_secure_soc_init failed: %d-%s\n", rc);
    return rc;
  }
  if (traceOn(kTraceClient)) {
    const char* cipher = SSL_get_cipher_name(s.secureSocket);
    PrintBuffer pb(traceFile);
    pb.printf("debug- sysio_handshake- Handshake completed with %s and cipher spec %s.\n",
              SSL_get_version(s.secureSocket), cipher != nullptr ? cipher : "");
  }
  return 0;
}

// Returns 0 only when all bytes were handed over. After a failure part of them may already be on
// the way, so the same message cannot simply be sent again on this connection.
int sysio_send(const MorvekSocket& s, const void* data, int length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    int written = 0;
    if (s.secureSocket != nullptr) {
      const int rc = tls_write(s.secureSocket, p, length, &written);
      if (rc != 0) {
        traceCode(kTraceClient, "debug- sysio_send- zrk_secure_soc_write failed: %d-%s\n", rc);
        return rc;
      }
    } else {
      // MSG_NOSIGNAL turns a connection closed by the peer into EPIPE; without it SIGPIPE would by
      // default end the process.
      const ssize_t n = ::send(s.socket, p, static_cast<std::size_t>(length), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        traceCode(kTraceClient, "debug- sysio_send- send failed: %d-%s\n", code);
        return code;
      }
      written = static_cast<int>(n);
    }
    if (written == 0) {
      traceText(kTraceClient, "sysio_send- No bytes could be sent");
      return kEndOfStream;
    }
    p += written;
    length -= written;
  }
  return 0;
}

// Sends a header and its body together: with TCP_NODELAY set, two separate sends could leave as
// two packets.
int sysio_send2(const MorvekSocket& s, const void* first, int firstLength, const void* second, int secondLength) {
  if (s.secureSocket != nullptr) {
    // One TLS record for both pieces when they fit in one.
    if (firstLength + secondLength <= 4096) {
      // Pieces of 100 and 3996 bytes are joined on the stack and written at once; with 3997 they
      // no longer fit and go out one after the other.
      unsigned char joined[4096];
      std::memcpy(joined, first, static_cast<std::size_t>(firstLength));
      std::memcpy(joined + firstLength, second, static_cast<std::size_t>(secondLength));
      return sysio_send(s, joined, firstLength + secondLength);
    }
    const int rc = sysio_send(s, first, firstLength);
    return rc != 0 ? rc : sysio_send(s, second, secondLength);
  }
  iovec parts[2] = {{const_cast<void*>(first), static_cast<std::size_t>(firstLength)},
                    {const_cast<void*>(second), static_cast<std::size_t>(secondLength)}};
  // sendmsg rather than writev, because only the former takes MSG_NOSIGNAL.
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (true) {
    const ssize_t n = ::sendmsg(s.socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      traceCode(kTraceClient, "debug- sysio_send- send failed: %d-%s\n", code);
      return code;
    }
    // A short write (a large answer on a full socket) is finished piece by
    // piece.
    std::size_t done = static_cast<std::size_t>(n);
    // Take pieces of 48 and 10000 bytes. After 20 bytes, the other 28 of the first go out and then
    // the whole second. After 8000, 7952 belong to the second and its last 2048 follow. After
    // exactly 48, the second is sent from its start.
    if (done >= static_cast<std::size_t>(firstLength + secondLength)) return 0;
    if (done < static_cast<std::size_t>(firstLength)) {
      const int rc = sysio_send(s, static_cast<const char*>(first) + done, firstLength - static_cast<int>(done));
      return rc != 0 ? rc : sysio_send(s, second, secondLength);
    }
    done -= static_cast<std::size_t>(firstLength);
    return sysio_send(s, static_cast<const char*>(second) + done, secondLength - static_cast<int>(done));
  }
}

// Fills the buffer completely or fails; on failure it may hold part of the data, and the count is
// not returned.
int sysio_recv(const MorvekSocket& s, void* data, int length) {
  auto* p = static_cast<unsigned char*>(data);
  int received = 0;
  // One deadline for the whole read: a peer that sends a byte now and then
  // cannot keep it waiting for ever.
  const Clock::time_point deadline = deadlineOf(s);
  while (received < length) {
    int count = 0;
    if (s.secureSocket != nullptr) {
      const int rc = tls_read(s.secureSocket, p + received, length - received, &count, deadline);
      if (rc != 0) {
        traceCode(kTraceClient, "debug- sysio_recv- zrk_secure_soc_read failed: %d-%s\n", rc);
        return rc;
      }
    } else {
      const long n = recvBy(s, p + received, static_cast<std::size_t>(length - received), deadline);
      if (n < 0) {
        const int code = errno;
        traceCode(kTraceClient, "debug- sysio_recv- recv failed: %d-%s\n", code);
        return code;
      }
      count = static_cast<int>(n);
    }
    // The same code stands for an end before the first byte, the normal way for a peer to leave,
    // and for one in mid-message; only the second is traced.
    if (count == 0) {
      if (received > 0) traceText(kTraceClient, "sysio_recv- EOF after partial read");
      return kEndOfStream;
    }
    received += count;
  }
  return 0;
}

// Can be called again, or on a socket that was never opened: every field is put back to its empty
// value, and SSL_CTX_free ignores nullptr. The result is 0 even when close fails.
int sysio_close(MorvekSocket& s) {
  if (s.secureSocket != nullptr) {
    // Freed while the descriptor is still open, since the secure socket works on it.
    tls_free(s.secureSocket);
    s.secureSocket = nullptr;
  }
  if (s.socket >= 0 && ::close(s.socket) != 0) {
    traceCode(kTraceClient, "debug- sysio_close- close failed: %d-%s\n", errno);
  }
  s.socket = -1;
  SSL_CTX_free(s.environment);
  s.environment = nullptr;
  return 0;
}

// Closing a TCP socket with unread input sends a reset, which can make the peer lose an answer it
// has not read yet. So the sending side is shut first, and input is dropped until the peer closes
// too or a limit is reached.
int sysio_finish(MorvekSocket& s, int lingerMs) {
  if (s.secureSocket != nullptr) {
    // Comes before the shutdown, after which nothing more could be written to the socket.
    tls_free(s.secureSocket);
    s.secureSocket = nullptr;
  }
  // When the shutdown fails, as on a connection already gone, there is no lingering and the socket
  // is closed directly.
  if (s.socket >= 0 && ::shutdown(s.socket, SHUT_WR) == 0) {
    const std::size_t dropped = discardInput(s.socket, lingerMs);
    if (dropped != 0) traceIf(kTraceClient, "debug- sysio_finish- %zu bytes dropped\n", dropped);
  }
  return sysio_close(s);
}

void sysio_use_environment(MorvekSocket& s, const SslEnvironment* environment) {
  // Releasing first is fine even when the same context is set again, as the environment holds its
  // own reference. A null environment makes the socket a plain one.
  SSL_CTX_free(s.environment);
  holdContext(s, environment != nullptr ? environment->context : nullptr);
}

const char* sysio_strerror(int code) {
  if (code >= 0) return std::strerror(code);
  // Negative codes are OpenSSL error codes with the sign turned. Widening to long before negating
  // keeps the smallest int from overflowing where long is 64 bits.
  const char* text = ERR_reason_error_string(static_cast<unsigned long>(-static_cast<long>(code)));
  return text != nullptr ? text : "unknown TLS error";
}

}  // namespace ombrix
