// Secure sockets: the OpenSSL side of the connection layer. Each call on a
// secure socket is driven to completion on the connection's non-blocking
// descriptor, waiting for the peer at most gSysioTimeoutMs. Codes as in
// morvek_io.h.
#pragma once

#include <chrono>

#include <openssl/err.h>
#include <openssl/types.h>

namespace ombrix {

// The layer's code of an OpenSSL failure reason.
constexpr int tls_code(int library, int reason) { return -static_cast<int>(ERR_PACK(library, 0, reason)); }

inline constexpr int kTlsInvalidArgument = tls_code(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);

// The code of the most recent OpenSSL failure, taken off the thread's error
// queue (which is emptied): a system error is its errno.
int tls_failure();

// Client side: the peer's certificate must name host (a DNS name or an
// address).
int tls_expect_host(SSL* ssl, const char* host);
int tls_handshake(SSL* ssl, std::chrono::steady_clock::time_point deadline);
// *count 0: the peer ended the stream.
int tls_read(SSL* ssl, void* buffer, int length, int* count, std::chrono::steady_clock::time_point deadline);
int tls_write(SSL* ssl, const void* buffer, int length, int* count);
// One attempt at close_notify, then the secure socket is freed.
void tls_free(SSL* ssl);

}  // namespace ombrix
