// The connection layer: every network read and write of the agent, over
// plain TCP or TLS, with one code convention for both.
//
// Result codes: 0 success; positive: an errno value, with 107 (ENOTCONN) for
// end of stream, 62 (ETIME) for a time-out and 75 (EOVERFLOW) for a record
// larger than its buffer; negative: a TLS library failure, the negated
// OpenSSL error code (a TLS failure that is really a system error is
// reported as its errno).
#pragma once

#include <openssl/types.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "agent/core/settings.h"

namespace ombrix {

inline constexpr int kEndOfStream = 107;   // ENOTCONN
inline constexpr int kTimedOut = 62;       // ETIME
inline constexpr int kRequestTooLong = 75; // EOVERFLOW

// A connection: its descriptor and, for TLS, the context of the environment
// it was made for and its secure socket. The connection holds a reference
// of its own to the context (the environment's owner may release it while
// the connection lives on); sysio_close releases the reference, the secure
// socket and the descriptor.
struct MorvekSocket {
  std::int32_t socket = -1;
  SSL_CTX* environment = nullptr;
  SSL* secureSocket = nullptr;
  // No read and no handshake waits beyond this time (a session's logon
  // deadline); none while it is the epoch.
  std::chrono::steady_clock::time_point deadline{};
  // The receive time-out now set on the descriptor (milliseconds; 0: none
  // yet): plain reads block in recv itself, so that a read that waits
  // costs one call.
  mutable int receiveTimeoutMs = 0;
};

// A TLS environment: the OpenSSL context the connections of one side are
// made from. Empty until sysio_ssl_init builds it; the context goes with it.
struct SslEnvironment {
  SSL_CTX* context = nullptr;

  SslEnvironment() = default;
  SslEnvironment(const SslEnvironment&) = delete;
  SslEnvironment& operator=(const SslEnvironment&) = delete;
  ~SslEnvironment();
};

// How long a read (the whole of one sysio_recv), a write or a TLS
// handshake may wait for the peer, in milliseconds. 5 minutes; tests lower
// it. A plain read that receives its bytes in pieces may take up to twice
// as long in all.
extern int gSysioTimeoutMs;

// environment: nullptr for plain TCP.
int sysio_listen(MorvekSocket& s, const sockaddr* address, unsigned length, const SslEnvironment* environment);
int sysio_accept(const MorvekSocket& listener, MorvekSocket& s, sockaddr* peer, socklen_t* peerLength);
int sysio_connect(MorvekSocket& s, const sockaddr* address, unsigned length, const SslEnvironment* environment);
// Runs the TLS handshake of a connection with an environment (nothing for a
// plain one). A client connection checks the peer's certificate against
// expectedHost when one is given.
int sysio_handshake(MorvekSocket& s, const char* expectedHost = nullptr);
int sysio_send(const MorvekSocket& s, const void* data, int length);
// Sends two pieces with one write over plain TCP; over TLS as one record
// when both fit in 4096 bytes, else as two.
int sysio_send2(const MorvekSocket& s, const void* first, int firstLength, const void* second, int secondLength);
int sysio_recv(const MorvekSocket& s, void* data, int length);
int sysio_close(MorvekSocket& s);
// Ends a connection whose peer may still be sending: the end of the stream
// (for TLS, close_notify first) goes out at once, then what the peer sends
// is read and dropped until it ends its side, for at most lingerMs (0:
// only what has already come), and the connection is closed. Closing with
// unread input would make the kernel send a reset, which can destroy an
// answer the peer has not read yet.
int sysio_finish(MorvekSocket& s, int lingerMs);
// How long a session that the agent ends waits for its peer's end.
inline constexpr int kLingerMs = 2000;
// Makes s a connection of the environment (nullptr: plain TCP) with a
// reference of its own to its context. sysio_listen and sysio_connect do
// this; for a descriptor made otherwise.
void sysio_use_environment(MorvekSocket& s, const SslEnvironment* environment);
const char* sysio_strerror(int code);

// TLS environments. side: 0 server, 1 client. Building an environment that
// is already built does nothing; a failure leaves it empty.
inline constexpr int kSslServer = 0;
inline constexpr int kSslClient = 1;
extern pthread_mutex_t ssl_env_init_lock;
int sysio_ssl_init(SslEnvironment& environment, const MorvekSslConfig& config, int side);
int sysio_ssl_close(SslEnvironment& environment);

}  // namespace ombrix
