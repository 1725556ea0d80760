// The agent's configuration file, read as the daemon reads it: every
// setting stays within its bounds, a taken file has its required statements,
// and a refused one names one of its lines (0 only for a whole-file check).
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/config_file.h"
#include "agent/core/settings.h"
#include "common/messages.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/settings_fuzz.h"

// Host names reach the resolver only as numbers: a name would ask the
// network's name server, and an input must not depend on the network.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using Resolve = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return next(node, service, &numeric, result);
}

namespace {

using namespace ombrix;
using ombrix::fuzz::check;

// Lines as the agent counts them: each line end, and a last line without one.
int lineCount(std::string_view text) {
  const auto ends = std::count(text.begin(), text.end(), '\n');
  return static_cast<int>(ends) + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool upperCase(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
}

// A cipher list holds its tokens joined by single commas, within its room.
bool joined(const std::optional<std::string>& list) {
  if (!list) return true;
  return !list->empty() && list->size() <= kCipherListSize - 1 && list->front() != ',' && list->back() != ',' &&
         list->find(",,") == std::string::npos &&
         list->find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string::npos;
}

bool absolute(const std::optional<std::string>& file) { return !file || (!file->empty() && file->front() == '/'); }

bool tlsListener() {
  for (int i = 0; i < argListeners; ++i) {
    if (argListenSsl[i] != 0) return true;
  }
  return false;
}

bool keysComplete() {
  return !tlsListener() || (argSslConfig.keyringFile && (argSslConfig.keyringPassword || argSslConfig.stashFile));
}

void checkBounds() {
  check(argSamplePeriodSecs >= 1 && argSamplePeriodSecs <= 120);
  check(argListeners >= 0 && argListeners <= kMaxListeners);
  for (int i = 0; i < kMaxListeners; ++i) {
    const auto family = reinterpret_cast<const sockaddr*>(&argListen[i])->sa_family;
    if (i < argListeners) {
      check((family == AF_INET && argListenLength[i] == sizeof(sockaddr_in)) ||
            (family == AF_INET6 && argListenLength[i] == sizeof(sockaddr_in6)));
      check(argListenSsl[i] == 0 || argListenSsl[i] == 1);
    } else {
      check(family == 0 && argListenLength[i] == 0 && argListenSsl[i] == 0);
    }
  }
  check(argPartitionMode == 0 || argPartitionMode == 1);
  check(argPrimaryMorveks <= kMaxPrimaryMorveks);
  check(argPartitionMode == 0 || argPrimaryMorveks > 0);
  for (unsigned i = 0; i < kMaxPrimaryMorveks; ++i) {
    const PrimaryMorvek& entry = argPrimaryMorvek[i];
    if (i < argPrimaryMorveks) {
      check(!entry.host.empty() && upperCase(entry.host) && (!entry.port || !entry.port->empty()));
      check(entry.ssl == 0 || (entry.ssl == 1 && entry.port));
    } else {
      check(entry.host.empty() && !entry.port && entry.ssl == 0);
    }
  }
  check(argLparClientAuthentication == 0 || argLparClientAuthentication == 1);
  const auto& label = argSslConfig.certificateLabel;
  check(!label || (!label->empty() && label->find_first_of(std::string_view("\t\r\n\0", 4)) == std::string::npos));
  check(absolute(argSslConfig.keyringFile) && absolute(argSslConfig.stashFile));
  check(joined(argSslConfig.tlsV10) && joined(argSslConfig.tlsV11) && joined(argSslConfig.tlsV12));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ombrix::fuzz::quietAgentReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ombrix::fuzz::ScratchDir scratch;
  const std::string path = scratch.put("ombrix.conf", ombrix::fuzz::bytesOf(data, size));
  resetSettings();
  const ConfigStatus status = configRead(path.c_str());
  checkBounds();
  if (!status.failed()) {
    check(argListeners > 0 && keysComplete());
    return 0;
  }
  // The file is there and readable: only its statements can refuse it.
  check(status.message == &msg::kConfigError);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(status.line >= 0 && status.line <= lineCount(text));
  if (status.line == 0) check(argListeners == 0 || !keysComplete());
  return 0;
}
