/*
 * Implements the toolkit's calls on OpenSSL. An environment gathers attributes until
 * zrk_environment_init turns them into an SSL_CTX; once that context exists, attributes are
 * refused and secure sockets can be opened from it. A secure socket needs its descriptor, and on
 * the client side the peer name, before the handshake, and reads and writes come after it.
 * Handshake, read and write run through drive, which repeats the OpenSSL call on the non-blocking
 * descriptor until one deadline passes. Failures from the thread's error queue and from errno are
 * brought to the interface's codes on the way out.
 */
#include "agent/service/tls_toolkit.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace ombrix {

namespace {

constexpr int kVersions = 3;  // TLS 1.0, 1.1, 1.2

// ctx doubles as the state: null while attributes may be set, non-null once zrk_environment_init
// has succeeded. Index 0 to 2 of the arrays stands for TLS 1.0 to 1.2.
struct Environment {
  int sessionType = ZRK_SERVER_SESSION;
  std::string keyringFile;
  std::string password;
  std::string stashFile;
  std::string label;
  bool passwordSet = false;
  bool stashSet = false;
  bool labelSet = false;
  std::string ciphers[kVersions];
  bool ciphersSet[kVersions] = {};
  bool off[kVersions] = {};
  SSL_CTX* ctx = nullptr;

  // The password's bytes are overwritten before the string gives its memory back. SSL_CTX_free
  // drops only this reference, so secure sockets still open keep the context alive.
  ~Environment() {
    OPENSSL_cleanse(password.data(), password.size());
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

// Owns ssl, but has no destructor: zrk_secure_soc_close frees it before deleting the struct. The
// default time-out of 300000 ms is five minutes for each handshake, read or write.
struct SecureSocket {
  SSL* ssl = nullptr;
  long timeoutMs = 300000;
  bool server = true;
};

// ERR_PACK puts the library above bit 22 and the reason below it, which leaves the sign bit clear:
// the codes come out positive, as the interface promises.
constexpr int packed(int lib, int reason) { return static_cast<int>(ERR_PACK(lib, 0, reason)); }
constexpr int kInvalidArgument = packed(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT);
constexpr int kNoCertificate = packed(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
constexpr int kInternalError = packed(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);

// The code of the most recent OpenSSL failure, taken off the thread's
// error queue (which is emptied).
int queueCode() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return kInternalError;
  // A system error carries an errno as its reason, so it leaves as kZrkIoError with errno set
  // instead of as a packed code.
  if (ERR_SYSTEM_ERROR(e)) {
    errno = static_cast<int>(ERR_GET_REASON(e));
    return kZrkIoError;
  }
  return packed(ERR_GET_LIB(e), ERR_GET_REASON(e));
}

int ioError(int error) {
  errno = error;
  return kZrkIoError;
}

using Clock = std::chrono::steady_clock;

// Waits for the descriptor until the deadline: 0, or kZrkIoError with errno
// (62 on a time-out).
int waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The time left is worked out anew on each pass, so signals that interrupt poll can't stretch
    // the wait. Less than one millisecond left rounds down to 0 and counts as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ioError(ETIME);
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    // An error or hang-up on the descriptor also ends the wait with 0; the repeated SSL call then
    // meets the condition and reports it.
    if (rc > 0) return 0;
    if (rc == 0) return ioError(ETIME);
    if (errno != EINTR) return kZrkIoError;
  }
}

// Runs one SSL call until it completes, waiting on the descriptor for as
// long as the socket's time-out allows. Returns 0 with the call's result in
// *result, or the failure code; a clean end of stream is 0 with *result 0
// and *eof set.
template <typename Call>
int drive(SecureSocket& s, Call call, int* result, bool* eof) {
  // One deadline for the whole operation: with 300000 ms, ten waits share the five minutes rather
  // than getting five each.
  const auto deadline = Clock::now() + std::chrono::milliseconds(s.timeoutMs);
  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
  // make this call's result look like a failure.
  ERR_clear_error();
  while (true) {
    // Cleared before each attempt, so that an errno of 0 after SSL_ERROR_SYSCALL means the stream
    // ended and not that an old value was left.
    errno = 0;
    const int ret = call();
    if (ret > 0) {
      *result = ret;
      return 0;
    }
    const int error = SSL_get_error(s.ssl, ret);
    // The direction comes from OpenSSL, not from the operation: a read may have to wait for the
    // descriptor to become writable, and a write for incoming data.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const int rc = waitFor(SSL_get_fd(s.ssl), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (rc != 0) return rc;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN && eof != nullptr) {
      *eof = true;
      *result = 0;
      return 0;
    }
    if (error == SSL_ERROR_SYSCALL) {
      // Saved at once, since the calls that follow may change errno. A queued OpenSSL error takes
      // precedence over it.
      const int saved = errno;
      if (ERR_peek_last_error() != 0) return queueCode();
      if (saved == 0 && eof != nullptr) {
        *eof = true;
        *result = 0;
        return 0;
      }
      // Reached with errno 0 only when the caller passed no eof, as the handshake and the write
      // do: for them a vanished peer is a failure, given as ECONNRESET.
      return ioError(saved != 0 ? saved : ECONNRESET);
    }
    return queueCode();
  }
}

// Reads at most 1023 characters and strips the line end, so "abc\r\n" gives "abc". An empty file
// gives an empty text with *rc 0; only a failed open is an error, with errno left from fopen.
std::string firstLine(const std::string& path, int* rc) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    *rc = kZrkIoError;
    return {};
  }
  char line[1024] = {};
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  std::string text(line);
  // The line may hold a password, so the stack copy is wiped before the function returns.
  OPENSSL_cleanse(line, sizeof line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  *rc = 0;
  return text;
}

// The alias is the friendly name from the key file and comes with a length, so lengths are
// compared first: label "srv1" doesn't match alias "srv10". A certificate without an alias matches
// no label.
bool aliasIs(X509* cert, const std::string& label) {
  int length = 0;
  const unsigned char* alias = X509_alias_get0(cert, &length);
  return alias != nullptr && static_cast<std::size_t>(length) == label.size() &&
         std::memcmp(alias, label.data(), label.size()) == 0;
}

// Frees whatever PKCS12_parse handed over, on every way out of loadKeyFile. The free functions
// accept null, and the context holds references of its own to what it was given.
struct Pkcs12Parts {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
  ~Pkcs12Parts() {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
  }
};

// Loads the key file into the context: the server certificate (the one
// named by the label, when there is one) with its key, and every other
// certificate as a trusted one.
int loadKeyFile(Environment& env) {
  std::string password;
  // An explicit password wins over the stash file, which isn't even opened then.
  if (env.passwordSet) {
    password = env.password;
  } else if (env.stashSet) {
    int rc = 0;
    password = firstLine(env.stashFile, &rc);
    if (rc != 0) return rc;
  }
  // Declared after password, so it is destroyed first and wipes the bytes while the string still
  // owns them, on the early returns too.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{password};

  FILE* f = std::fopen(env.keyringFile.c_str(), "rbe");
  if (f == nullptr) return kZrkIoError;
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (p12 == nullptr) return queueCode();
  Pkcs12Parts parts;
  const int ok = PKCS12_parse(p12, password.c_str(), &parts.key, &parts.cert, &parts.others);
  PKCS12_free(p12);
  if (ok != 1) return queueCode();
  if (parts.others == nullptr) parts.others = sk_X509_new_null();

  X509* serverCert = nullptr;
  // Only a server presents a certificate here. A client skips this block, and all the file's
  // certificates go to the trust store below.
  if (env.sessionType == ZRK_SERVER_SESSION) {
    if (env.labelSet) {
      if (parts.cert != nullptr && aliasIs(parts.cert, env.label)) {
        serverCert = parts.cert;
      } else {
        for (int i = 0; i < sk_X509_num(parts.others); ++i) {
          // No break: when several certificates carry the label, the last one is used. A label
          // that matches none leaves serverCert null and ends in kNoCertificate, without falling
          // back to parts.cert.
          if (aliasIs(sk_X509_value(parts.others, i), env.label)) serverCert = sk_X509_value(parts.others, i);
        }
      }
    } else {
      serverCert = parts.cert;
    }
    if (serverCert == nullptr || parts.key == nullptr) return kNoCertificate;
    // The certificate goes in before the key, so the key is checked against it: a label that picks
    // a certificate the key doesn't belong to fails here, not at the first handshake.
    if (SSL_CTX_use_certificate(env.ctx, serverCert) != 1) return queueCode();
    if (SSL_CTX_use_PrivateKey(env.ctx, parts.key) != 1) return queueCode();
    if (SSL_CTX_check_private_key(env.ctx) != 1) return queueCode();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(env.ctx);
  // The store takes its own reference to each certificate, so parts may free its references
  // afterwards.
  const auto trust = [&](X509* cert) {
    if (cert != nullptr && cert != serverCert) X509_STORE_add_cert(store, cert);
  };
  trust(parts.cert);
  for (int i = 0; i < sk_X509_num(parts.others); ++i) trust(sk_X509_value(parts.others, i));
  // The outcome of adding trusted certificates isn't part of the result; what they left in the
  // error queue must not show up as a later call's failure.
  ERR_clear_error();
  return 0;
}

// OpenSSL keeps one cipher list for TLS 1.0 to 1.2: the configured lists
// of the versions that stay on are joined.
int applyProtocols(Environment& env) {
  constexpr std::uint64_t kNoVersion[kVersions] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2};
  std::string joined;
  for (int v = 0; v < kVersions; ++v) {
    // A list configured for a version that is off is left out of the joined one.
    if (env.off[v]) {
      SSL_CTX_set_options(env.ctx, kNoVersion[v]);
    } else if (env.ciphersSet[v]) {
      for (char c : env.ciphers[v]) {
        // Commas become colons and repeated separators collapse: "A,,B" for TLS 1.1 and "C" for
        // TLS 1.2 give "A:B:C:".
        if (c == ',') c = ':';
        if (joined.empty() || joined.back() != ':' || c != ':') joined += c;
      }
      joined += ':';
    }
  }
  // With no list configured, OpenSSL's default ciphers stay in force.
  if (!joined.empty() && SSL_CTX_set_cipher_list(env.ctx, joined.c_str()) != 1) return queueCode();
  return 0;
}

}  // namespace

int zrk_environment_open(zrk_handle* environment) {
  if (environment == nullptr) return kInvalidArgument;
  *environment = new (std::nothrow) Environment;
  return *environment != nullptr ? 0 : ioError(ENOMEM);
}

int zrk_attribute_set_enum(zrk_handle handle, int attribute, int value) {
  auto* env = static_cast<Environment*>(handle);
  if (env == nullptr || env->ctx != nullptr) return kInvalidArgument;
  switch (attribute) {
    case ZRK_SESSION_TYPE:
      if (value != ZRK_SERVER_SESSION && value != ZRK_CLIENT_SESSION) return kInvalidArgument;
      env->sessionType = value;
      return 0;
    case ZRK_PROTOCOL_TLSV10:
    case ZRK_PROTOCOL_TLSV11:
    case ZRK_PROTOCOL_TLSV12:
      // The three attribute numbers are consecutive, so the difference is the array index: 437 -
      // 436 = 1, TLS 1.1. A value other than ZRK_PROTOCOL_OFF turns the version on.
      env->off[attribute - ZRK_PROTOCOL_TLSV10] = value == ZRK_PROTOCOL_OFF;
      return 0;
    // SSL 2 and 3 and the SSL 2 hello do not exist in OpenSSL 3; closing
    // an environment never waits for its connections.
    case ZRK_PROTOCOL_SSLV2:
    case ZRK_PROTOCOL_SSLV3:
    case ZRK_SSLV2HELLO_ENABLE:
    case ZRK_ENVIRONMENT_CLOSE_OPTIONS:
      return 0;
    default:
      return kInvalidArgument;
  }
}

int zrk_attribute_set_buffer(zrk_handle handle, int attribute, const char* value, int length) {
  auto* env = static_cast<Environment*>(handle);
  if (env == nullptr || env->ctx != nullptr || value == nullptr || length < 0) return kInvalidArgument;
  const std::string text = length == 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(length));
  switch (attribute) {
    case ZRK_KEYRING_FILE:
      env->keyringFile = text;
      return 0;
    case ZRK_KEYRING_PW:
      // Wiped before the assignment, which may release the old buffer with the former password
      // still in it.
      OPENSSL_cleanse(env->password.data(), env->password.size());
      env->password = text;
      env->passwordSet = true;
      return 0;
    case ZRK_KEYRING_STASH_FILE:
      env->stashFile = text;
      env->stashSet = true;
      return 0;
    case ZRK_KEYRING_LABEL:
      env->label = text;
      env->labelSet = true;
      return 0;
    case ZRK_TLSV10_CIPHER_SPECS_EX:
    case ZRK_TLSV11_CIPHER_SPECS_EX:
    case ZRK_TLSV12_CIPHER_SPECS_EX:
      // The cipher attributes run from 241 to 243 in version order, so 243 - 241 = 2 selects the
      // TLS 1.2 list.
      env->ciphers[attribute - ZRK_TLSV10_CIPHER_SPECS_EX] = text;
      env->ciphersSet[attribute - ZRK_TLSV10_CIPHER_SPECS_EX] = true;
      return 0;
    default:
      return kInvalidArgument;
  }
}

int zrk_environment_init(zrk_handle handle) {
  auto* env = static_cast<Environment*>(handle);
  if (env == nullptr || env->ctx != nullptr) return kInvalidArgument;
  ERR_clear_error();
  // OpenSSL writes with write(): a peer that has gone must give EPIPE, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const bool server = env->sessionType == ZRK_SERVER_SESSION;
  env->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (env->ctx == nullptr) return queueCode();
  // A peer that closes without close_notify is a plain end of stream.
  SSL_CTX_set_options(env->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // With SSL_VERIFY_PEER a client's handshake fails unless the server's certificate chains to the
  // context's trust store.
  if (!server) SSL_CTX_set_verify(env->ctx, SSL_VERIFY_PEER, nullptr);
  int rc = loadKeyFile(*env);
  if (rc == 0) rc = applyProtocols(*env);
  if (rc != 0) {
    // Freeing the context may change errno, which the caller needs with kZrkIoError. Resetting ctx
    // to null lets attributes be corrected and the call repeated.
    const int saved = errno;
    SSL_CTX_free(env->ctx);
    env->ctx = nullptr;
    errno = saved;
  }
  return rc;
}

int zrk_environment_close(zrk_handle* environment) {
  if (environment == nullptr) return kInvalidArgument;
  delete static_cast<Environment*>(*environment);
  *environment = nullptr;
  return 0;
}

int zrk_secure_soc_open(zrk_handle environment, zrk_handle* secureSocket) {
  auto* env = static_cast<Environment*>(environment);
  if (env == nullptr || env->ctx == nullptr || secureSocket == nullptr) return kInvalidArgument;
  auto* s = new (std::nothrow) SecureSocket;
  if (s == nullptr) return ioError(ENOMEM);
  ERR_clear_error();
  s->ssl = SSL_new(env->ctx);
  if (s->ssl == nullptr) {
    delete s;
    return queueCode();
  }
  s->server = env->sessionType == ZRK_SERVER_SESSION;
  *secureSocket = s;
  return 0;
}

int zrk_attribute_set_numeric_value(zrk_handle secureSocket, int attribute, long value) {
  auto* s = static_cast<SecureSocket*>(secureSocket);
  if (s == nullptr) return kInvalidArgument;
  switch (attribute) {
    case ZRK_FD:
      // SSL_set_fd doesn't take ownership: the caller still has to close the descriptor, after the
      // secure socket.
      if (SSL_set_fd(s->ssl, static_cast<int>(value)) != 1) return queueCode();
      return 0;
    case ZRK_SKIO_TIMEOUT:
      if (value <= 0) return kInvalidArgument;
      s->timeoutMs = value;
      return 0;
    default:
      return kInvalidArgument;
  }
}

// Must come before zrk_secure_soc_init, because the name is checked during the handshake.
int zrk_secure_soc_set_peer_name(zrk_handle secureSocket, const char* host) {
  auto* s = static_cast<SecureSocket*>(secureSocket);
  if (s == nullptr || host == nullptr || s->server) return kInvalidArgument;
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
  // An address is checked against the certificate's IP entries, a name
  // against its DNS names (and sent as the server name).
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1) return 0;
  ERR_clear_error();
  if (SSL_set1_host(s->ssl, host) != 1 || SSL_set_tlsext_host_name(s->ssl, host) != 1) return queueCode();
  return 0;
}

int zrk_secure_soc_init(zrk_handle secureSocket) {
  auto* s = static_cast<SecureSocket*>(secureSocket);
  if (s == nullptr) return kInvalidArgument;
  if (s->server) {
    SSL_set_accept_state(s->ssl);
  } else {
    SSL_set_connect_state(s->ssl);
  }
  int result = 0;
  // No eof is passed: a peer that closes during the handshake is an error.
  return drive(*s, [&] { return SSL_do_handshake(s->ssl); }, &result, nullptr);
}

int zrk_attribute_get_buffer(zrk_handle secureSocket, int attribute, const char** value, int* length) {
  auto* s = static_cast<SecureSocket*>(secureSocket);
  if (s == nullptr || value == nullptr || length == nullptr) return kInvalidArgument;
  switch (attribute) {
    case ZRK_NEGOTIATED_PROTOCOL:
      *value = SSL_get_version(s->ssl);
      break;
    case ZRK_NEGOTIATED_CIPHER:
      *value = SSL_get_cipher_name(s->ssl);
      break;
    default:
      return kInvalidArgument;
  }
  if (*value == nullptr) *value = "";
  *length = static_cast<int>(std::strlen(*value));
  return 0;
}

int zrk_secure_soc_read(zrk_handle secureSocket, void* buffer, int length, int* count) {
  auto* s = static_cast<SecureSocket*>(secureSocket);
  if (s == nullptr || buffer == nullptr || length < 0 || count == nullptr) return kInvalidArgument;
  *count = 0;
  bool eof = false;
  int result = 0;
  // On success, a count of 0 tells the caller that the stream has ended.
  const int rc = drive(*s, [&] { return SSL_read(s->ssl, buffer, length); }, &result, &eof);
  if (rc == 0) *count = result;
  return rc;
}

int zrk_secure_soc_write(zrk_handle secureSocket, const void* buffer, int length, int* count) {
  auto* s = static_cast<SecureSocket*>(secureSocket);
  if (s == nullptr || buffer == nullptr || length < 0 || count == nullptr) return kInvalidArgument;
  *count = 0;
  int result = 0;
  // Each retry passes the same buffer and length, as OpenSSL demands for an interrupted write.
  // Partial writes aren't enabled, so success means the whole buffer was taken.
  const int rc = drive(*s, [&] { return SSL_write(s->ssl, buffer, length); }, &result, nullptr);
  if (rc == 0) *count = result;
  return rc;
}

int zrk_secure_soc_close(zrk_handle* secureSocket) {
  if (secureSocket == nullptr) return kInvalidArgument;
  auto* s = static_cast<SecureSocket*>(*secureSocket);
  if (s != nullptr) {
    // One attempt at close_notify on the non-blocking socket; the peer
    // learns of the end from the closed descriptor anyway.
    if (SSL_is_init_finished(s->ssl)) SSL_shutdown(s->ssl);
    ERR_clear_error();
    SSL_free(s->ssl);
    delete s;
  }
  *secureSocket = nullptr;
  return 0;
}

const char* zrk_strerror(int code) {
  // 406 isn't a packed OpenSSL code, so it is answered before the lookup.
  if (code == kZrkIoError) return "I/O error";
  const char* text = ERR_reason_error_string(static_cast<unsigned long>(code));
  return text != nullptr ? text : "unknown TLS error";
}

}  // namespace ombrix
