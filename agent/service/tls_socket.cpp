#include "agent/service/tls_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "agent/service/morvek_io.h"

namespace ombrix {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the descriptor until the deadline: 0, or the errno (62 on a
// time-out).
int waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIME;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return 0;
    if (rc == 0) return ETIME;
    if (errno != EINTR) return errno;
  }
}

// Runs one SSL call until it completes, waiting on the descriptor for as
// long as the time-out allows. Returns 0 with the call's result in *result,
// or the failure code; when mayEnd, a clean end of stream is 0 with
// *result 0.
template <typename Call>
int drive(SSL* ssl, Call call, bool mayEnd, int* result, Clock::time_point deadline) {
  ERR_clear_error();
  while (true) {
    errno = 0;
    const int ret = call();
    if (ret > 0) {
      *result = ret;
      return 0;
    }
    const int error = SSL_get_error(ssl, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const int rc = waitFor(SSL_get_fd(ssl), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (rc != 0) return rc;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN && mayEnd) {
      *result = 0;
      return 0;
    }
    if (error == SSL_ERROR_SYSCALL) {
      const int saved = errno;
      if (ERR_peek_last_error() != 0) return tls_failure();
      if (saved == 0 && mayEnd) {
        *result = 0;
        return 0;
      }
      return saved != 0 ? saved : ECONNRESET;
    }
    return tls_failure();
  }
}

}  // namespace

int tls_failure() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return tls_code(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
  if (ERR_SYSTEM_ERROR(e)) return static_cast<int>(ERR_GET_REASON(e));
  return tls_code(ERR_GET_LIB(e), ERR_GET_REASON(e));
}

int tls_expect_host(SSL* ssl, const char* host) {
  if (SSL_is_server(ssl)) return kTlsInvalidArgument;
  // An address is checked against the certificate's IP entries, a name
  // against its DNS names (and sent as the server name).
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1) return 0;
  ERR_clear_error();
  if (SSL_set1_host(ssl, host) != 1 || SSL_set_tlsext_host_name(ssl, host) != 1) return tls_failure();
  return 0;
}

int tls_handshake(SSL* ssl, Clock::time_point deadline) {
  if (SSL_is_server(ssl)) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  int result = 0;
  return drive(ssl, [&] { return SSL_do_handshake(ssl); }, false, &result, deadline);
}

int tls_read(SSL* ssl, void* buffer, int length, int* count, Clock::time_point deadline) {
  *count = 0;
  return drive(ssl, [&] { return SSL_read(ssl, buffer, length); }, true, count, deadline);
}

int tls_write(SSL* ssl, const void* buffer, int length, int* count) {
  *count = 0;
  return drive(ssl, [&] { return SSL_write(ssl, buffer, length); }, false, count,
               Clock::now() + std::chrono::milliseconds(gSysioTimeoutMs));
}

void tls_free(SSL* ssl) {
  // One attempt on the non-blocking socket: the peer learns of the end from
  // the closed descriptor anyway.
  if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace ombrix
