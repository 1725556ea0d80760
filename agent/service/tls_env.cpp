// TLS environments built from the configuration's TLS settings: an OpenSSL
// context holding the key file's certificates, with the configured TLS
// versions and cipher lists.
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "agent/core/trace.h"
#include "agent/service/morvek_io.h"
#include "agent/service/tls_socket.h"
#include "common/file_ptr.h"
#include "common/scoped_lock.h"

namespace ombrix {

pthread_mutex_t ssl_env_init_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The stash file's first line: the key file's password.
int readStash(const std::string& path, std::string& password) {
  const FilePtr f(std::fopen(path.c_str(), "re"));
  if (!f) return errno;
  char line[1024] = {};
  if (std::fgets(line, sizeof line, f.get()) == nullptr) line[0] = '\0';
  password = line;
  OPENSSL_cleanse(line, sizeof line);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return 0;
}

struct WipedString {
  std::string text;
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool aliasIs(X509* cert, const std::string& label) {
  int length = 0;
  const unsigned char* alias = X509_alias_get0(cert, &length);
  return alias != nullptr && static_cast<std::size_t>(length) == label.size() &&
         std::memcmp(alias, label.data(), label.size()) == 0;
}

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

// Loads the key file into the context: for a server, its certificate (the
// one named by the label, when there is one) with its key; every other
// certificate as a trusted one.
int loadKeyFile(SSL_CTX* context, const MorvekSslConfig& config, int side) {
  WipedString password;
  if (config.keyringPassword) {
    password.text = *config.keyringPassword;
  } else {
    const int rc = readStash(config.stashFile.value_or(""), password.text);
    if (rc != 0) return rc;
  }
  PKCS12* p12 = nullptr;
  {
    const FilePtr f(std::fopen(config.keyringFile.value_or("").c_str(), "rbe"));
    if (!f) return errno;
    p12 = d2i_PKCS12_fp(f.get(), nullptr);
  }
  if (p12 == nullptr) return tls_failure();
  Pkcs12Parts parts;
  const int ok = PKCS12_parse(p12, password.text.c_str(), &parts.key, &parts.cert, &parts.others);
  PKCS12_free(p12);
  if (ok != 1) return tls_failure();
  if (parts.others == nullptr) parts.others = sk_X509_new_null();

  X509* serverCert = nullptr;
  if (side == kSslServer) {
    if (config.certificateLabel) {
      if (parts.cert != nullptr && aliasIs(parts.cert, *config.certificateLabel)) {
        serverCert = parts.cert;
      } else {
        for (int i = 0; i < sk_X509_num(parts.others); ++i) {
          if (aliasIs(sk_X509_value(parts.others, i), *config.certificateLabel)) {
            serverCert = sk_X509_value(parts.others, i);
          }
        }
      }
    } else {
      serverCert = parts.cert;
    }
    if (serverCert == nullptr || parts.key == nullptr) return tls_code(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
    if (SSL_CTX_use_certificate(context, serverCert) != 1) return tls_failure();
    if (SSL_CTX_use_PrivateKey(context, parts.key) != 1) return tls_failure();
    if (SSL_CTX_check_private_key(context) != 1) return tls_failure();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  const auto trust = [&](X509* cert) {
    if (cert != nullptr && cert != serverCert) X509_STORE_add_cert(store, cert);
  };
  trust(parts.cert);
  for (int i = 0; i < sk_X509_num(parts.others); ++i) trust(sk_X509_value(parts.others, i));
  ERR_clear_error();
  return 0;
}

// Switches off the versions set to "none". OpenSSL keeps one cipher list
// for TLS 1.0 to 1.2: the configured lists of the versions that stay on
// are joined. TLS 1.3 keeps its own ciphers.
int applyProtocols(SSL_CTX* context, const MorvekSslConfig& config) {
  const struct {
    const std::optional<std::string>& list;
    std::uint64_t off;
  } versions[] = {
      {config.tlsV10, SSL_OP_NO_TLSv1},
      {config.tlsV11, SSL_OP_NO_TLSv1_1},
      {config.tlsV12, SSL_OP_NO_TLSv1_2},
  };
  std::string joined;
  for (const auto& v : versions) {
    if (!v.list) continue;
    if (*v.list == "none") {
      SSL_CTX_set_options(context, v.off);
      continue;
    }
    for (char c : *v.list) {
      if (c == ',') c = ':';
      if (joined.empty() || joined.back() != ':' || c != ':') joined += c;
    }
    joined += ':';
  }
  if (!joined.empty() && SSL_CTX_set_cipher_list(context, joined.c_str()) != 1) return tls_failure();
  return 0;
}

int build(SslEnvironment& built, const MorvekSslConfig& config, int side) {
  ERR_clear_error();
  // OpenSSL writes with write(): a peer that has gone must give EPIPE, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  built.context = SSL_CTX_new(side == kSslServer ? TLS_server_method() : TLS_client_method());
  if (built.context == nullptr) return tls_failure();
  // A peer that closes without close_notify is a plain end of stream.
  SSL_CTX_set_options(built.context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  if (side == kSslClient) SSL_CTX_set_verify(built.context, SSL_VERIFY_PEER, nullptr);
  const int rc = loadKeyFile(built.context, config, side);
  return rc != 0 ? rc : applyProtocols(built.context, config);
}

}  // namespace

SslEnvironment::~SslEnvironment() { sysio_ssl_close(*this); }

int sysio_ssl_init(SslEnvironment& environment, const MorvekSslConfig& config, int side) {
  if (environment.context != nullptr) return 0;
  // Never leave the caller a half-built environment.
  SslEnvironment built;
  int rc = 0;
  {
    ScopedLock held(ssl_env_init_lock);
    rc = build(built, config, side);
  }
  if (rc != 0) {
    if (traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- sysio_ssl_init- init failed: %d-%s\n", rc, sysio_strerror(rc));
    }
    return rc;
  }
  environment.context = std::exchange(built.context, nullptr);
  return 0;
}

int sysio_ssl_close(SslEnvironment& environment) {
  SSL_CTX_free(environment.context);
  environment.context = nullptr;
  return 0;
}

}  // namespace ombrix
