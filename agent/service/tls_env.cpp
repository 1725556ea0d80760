// TLS environments built from the configuration's TLS settings.
#include <cerrno>

#include "agent/core/trace.h"
#include "agent/service/morvek_io.h"
#include "agent/service/tls_toolkit.h"
#include "common/scoped_lock.h"

namespace ombrix {

pthread_mutex_t ssl_env_init_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

int converted(int toolkitCode) { return toolkitCode == kZrkIoError ? errno : -toolkitCode; }

// Records the first failure: its converted code and the step's trace.
struct Steps {
  int rc = 0;
  template <typename Call>
  bool run(Call call, const char* step) {
    if (rc != 0) return false;
    const int toolkitCode = call();
    if (toolkitCode == 0) return true;
    rc = converted(toolkitCode);
    if (traceOn(kTraceBase)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- sysio_ssl_init- %s failed: %d-%s\n", step, rc, sysio_strerror(rc));
    }
    return false;
  }
  bool ok() const { return rc == 0; }
};

}  // namespace

int sysio_ssl_init(void** environment, const MorvekSslConfig& config, int side) {
  if (*environment != nullptr) return 0;
  zrk_handle env = nullptr;
  Steps steps;
  steps.run([&] { return zrk_environment_open(&env); }, "open");
  if (steps.ok()) {
    steps.run([&] { return zrk_attribute_set_enum(env, ZRK_ENVIRONMENT_CLOSE_OPTIONS, ZRK_DELAYED_CLOSE); },
              "set ZRK_ENVIRONMENT_CLOSE_OPTIONS");
    steps.run([&] { return zrk_attribute_set_enum(env, ZRK_SESSION_TYPE, side == kSslServer ? ZRK_SERVER_SESSION : ZRK_CLIENT_SESSION); },
              "set ZRK_SESSION_TYPE");
    steps.run([&] { return zrk_attribute_set_enum(env, ZRK_PROTOCOL_SSLV2, ZRK_PROTOCOL_SSLV2_OFF); }, "set ZRK_PROTOCOL_SSLV2");
    steps.run([&] { return zrk_attribute_set_enum(env, ZRK_PROTOCOL_SSLV3, ZRK_PROTOCOL_SSLV3_OFF); }, "set ZRK_PROTOCOL_SSLV3");
    steps.run([&] { return zrk_attribute_set_buffer(env, ZRK_KEYRING_FILE, config.keyringFile.value_or("").c_str(), 0); },
              "set ZRK_KEYRING_FILE");
    if (config.keyringPassword) {
      steps.run([&] { return zrk_attribute_set_buffer(env, ZRK_KEYRING_PW, config.keyringPassword->c_str(), 0); },
                "set ZRK_KEYRING_PW");
    } else {
      steps.run([&] { return zrk_attribute_set_buffer(env, ZRK_KEYRING_STASH_FILE, config.stashFile.value_or("").c_str(), 0); },
                "set ZRK_KEYRING_STASH_FILE");
    }
    if (side == kSslServer && config.certificateLabel) {
      steps.run([&] { return zrk_attribute_set_buffer(env, ZRK_KEYRING_LABEL, config.certificateLabel->c_str(), 0); },
                "set ZRK_KEYRING_LABEL");
    }
    const struct {
      const std::optional<std::string>& list;
      int protocol;
      const char* protocolName;
      int ciphers;
      const char* ciphersName;
    } versions[] = {
        {config.tlsV10, ZRK_PROTOCOL_TLSV10, "set ZRK_PROTOCOL_TLSV10", ZRK_TLSV10_CIPHER_SPECS_EX,
         "set ZRK_TLSV10_CIPHER_SPECS_EX"},
        {config.tlsV11, ZRK_PROTOCOL_TLSV11, "set ZRK_PROTOCOL_TLSV11", ZRK_TLSV11_CIPHER_SPECS_EX,
         "set ZRK_TLSV11_CIPHER_SPECS_EX"},
        {config.tlsV12, ZRK_PROTOCOL_TLSV12, "set ZRK_PROTOCOL_TLSV12", ZRK_TLSV12_CIPHER_SPECS_EX,
         "set ZRK_TLSV12_CIPHER_SPECS_EX"},
    };
    for (const auto& v : versions) {
      if (!v.list) continue;
      if (*v.list == "none") {
        steps.run([&] { return zrk_attribute_set_enum(env, v.protocol, ZRK_PROTOCOL_OFF); }, v.protocolName);
      } else {
        steps.run([&] { return zrk_attribute_set_buffer(env, v.ciphers, v.list->c_str(), 0); }, v.ciphersName);
      }
    }
    if (side == kSslClient) {
      steps.run([&] { return zrk_attribute_set_enum(env, ZRK_SSLV2HELLO_ENABLE, ZRK_PROTOCOL_OFF); }, "set ZRK_SSLV2HELLO_ENABLE");
    }
    if (steps.ok()) {
      int rc = 0;
      int saved = 0;
      {
        ScopedLock held(ssl_env_init_lock);
        rc = zrk_environment_init(env);
        saved = errno;
      }
      errno = saved;
      steps.run([&] { return rc; }, "init");
    }
  }
  if (!steps.ok()) {
    // Never leave the caller a half-built environment.
    if (env != nullptr) zrk_environment_close(&env);
    return steps.rc;
  }
  *environment = env;
  return 0;
}

int sysio_ssl_close(void** environment) {
  const int rc = zrk_environment_close(environment);
  *environment = nullptr;
  return rc == 0 ? 0 : converted(rc);
}

}  // namespace ombrix
