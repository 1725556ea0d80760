#include "agent/core/config_file.h"

#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/settings.h"
#include "common/file_ptr.h"
#include "common/paths.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";
// Lines are taken whole, however long, as the editor takes them; only the
// first kMaxLine bytes are kept, and a statement longer than that is refused.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr const char* kDelimiters = " \t\r\n";

// One line with its true length, so that embedded NUL bytes can be seen;
// cut tells whether bytes beyond kMaxLine were dropped. Returns false at end
// of file or on a read error.
bool readLine(FILE* f, std::string& line, bool& cut) {
  line.clear();
  cut = false;
  bool any = false;
  int c;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (line.size() < kMaxLine) {
      line.push_back(static_cast<char>(c));
    } else {
      cut = true;
    }
    if (c == '\n') break;
  }
  return any;
}

std::vector<std::string> tokens(std::string_view text, const char* delimiters = kDelimiters) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(delimiters, pos);
    if (pos == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(delimiters, pos);
    out.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return out;
}

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string certsRelative(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return resolvePath(kCertsDir) + name;
}

// The number that a text of decimal digits stands for, when it lies in
// [low, high]. Digits only, and checked while it is read, so that no
// conversion can wrap (4294967301 is not 5).
std::optional<std::uint32_t> boundedNumber(std::string_view text, std::uint32_t low, std::uint32_t high) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > high) return std::nullopt;
  }
  if (value < low) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Each statement returns true when it was accepted; a refused statement has
// already reported its warning.
using Tokens = std::vector<std::string>;

bool sampleInterval(const Tokens& t) {
  if (t.size() < 2) {
    reportWarning(Where{kSource}, msg::kSampleIntervalMissing);
    return false;
  }
  const std::optional<std::uint32_t> seconds = boundedNumber(t[1], 1, 120);
  if (!seconds) {
    reportWarning(Where{kSource}, msg::kSampleIntervalInvalid, t[1].c_str());
    return false;
  }
  argSamplePeriodSecs = *seconds;
  return true;
}

bool listen(const Tokens& t) {
  if (argListeners >= kMaxListeners) {
    reportWarning(Where{kSource}, msg::kTooManyListen);
    return false;
  }
  if (t.size() < 3) {
    reportWarning(Where{kSource}, msg::kListenMissing);
    return false;
  }
  if (t.size() > 3 && t[3] != "ssl") {
    reportWarning(Where{kSource}, msg::kListenBadOption, t[3].c_str());
    return false;
  }
  const bool every = t[1] == "*";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(every ? nullptr : t[1].c_str(), t[2].c_str(), &hints, &result);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(result, freeaddrinfo);
  if (rc != 0 || result == nullptr) {
    reportWarning(Where{kSource}, msg::kListenInvalid, rc);
    return false;
  }
  const addrinfo* chosen = result;
  // "*" should listen on both families: the IPv6 wildcard takes IPv4 too.
  if (every && result->ai_family == AF_INET && result->ai_next != nullptr && result->ai_next->ai_family == AF_INET6) {
    chosen = result->ai_next;
  }
  if (chosen->ai_addrlen > sizeof(sockaddr_storage)) {
    reportWarning(Where{kSource}, msg::kListenInvalid, EAI_FAMILY);
    return false;
  }
  const int slot = argListeners++;
  argListen[slot] = sockaddr_storage{};
  std::memcpy(&argListen[slot], chosen->ai_addr, chosen->ai_addrlen);
  argListenLength[slot] = chosen->ai_addrlen;
  argListenSsl[slot] = t.size() > 3 ? 1 : 0;
  return true;
}

bool systemLevelAgent(const Tokens& t) {
  if (t.size() < 2) {
    argPartitionMode = 0;
    return true;
  }
  if (argPrimaryMorveks >= kMaxPrimaryMorveks) {
    reportWarning(Where{kSource}, msg::kTooManySla);
    return false;
  }
  if (t.size() > 3 && t[3] != "ssl") {
    reportWarning(Where{kSource}, msg::kSlaBadOption, t[3].c_str());
    return false;
  }
  PrimaryMorvek& entry = argPrimaryMorvek[argPrimaryMorveks++];
  entry = PrimaryMorvek{};
  entry.host = upperCase(t[1]);
  if (t.size() > 2) entry.port = t[2];
  entry.ssl = t.size() > 3 ? 1 : 0;
  argPartitionMode = 1;
  return true;
}

bool clientAuthentication(const Tokens& t) {
  if (t.size() < 2) {
    reportWarning(Where{kSource}, msg::kClientAuthMissing);
    return false;
  }
  if (t[1] == "system") {
    argLparClientAuthentication = 0;
  } else if (t[1] == "partition") {
    argLparClientAuthentication = 1;
  } else {
    reportWarning(Where{kSource}, msg::kClientAuthInvalid, t[1].c_str());
    return false;
  }
  return true;
}

bool partitionData(const Tokens& t) {
  if (t.size() < 2) {
    reportWarning(Where{kSource}, msg::kPartitionDataMissing);
    return false;
  }
  if (t[1] == "kernel") {
    argPartitionData = PartitionData::kKernel;
  } else if (t[1] == "commands") {
    argPartitionData = PartitionData::kCommands;
  } else {
    reportWarning(Where{kSource}, msg::kPartitionDataInvalid, t[1].c_str());
    return false;
  }
  return true;
}

bool keyringFile(const Tokens& t) {
  if (t.size() < 2) {
    reportWarning(Where{kSource}, msg::kKeyringFileMissing);
    return false;
  }
  argSslConfig.keyringFile = certsRelative(t[1]);
  return true;
}

bool keyringPassword(const Tokens& t) {
  if (t.size() < 2) {
    reportWarning(Where{kSource}, msg::kKeyringPasswordMissing);
    return false;
  }
  if (argSslConfig.stashFile) reportWarning(Where{kSource}, msg::kPasswordAfterStash);
  argSslConfig.keyringPassword = t[1];
  return true;
}

bool stashFile(const Tokens& t) {
  if (t.size() < 2) {
    reportWarning(Where{kSource}, msg::kStashFileMissing);
    return false;
  }
  if (argSslConfig.keyringPassword) reportWarning(Where{kSource}, msg::kStashAfterPassword);
  argSslConfig.stashFile = certsRelative(t[1]);
  return true;
}

// The label is the rest of the line after the keyword and one separator, up
// to a tab or the line end, so that it may hold blanks.
bool certificateLabel(std::string_view line) {
  const std::size_t keyword = line.find("CertificateLabel");
  std::string_view rest = line.substr(keyword + std::strlen("CertificateLabel"));
  if (!rest.empty()) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("\t\r\n"));
  if (rest.empty()) {
    reportWarning(Where{kSource}, msg::kCertLabelMissing);
    return false;
  }
  argSslConfig.certificateLabel = std::string(rest);
  return true;
}

bool cipherList(const Tokens& t, std::string_view line, std::optional<std::string>& list) {
  const std::string_view after = line.substr(line.find(t[0]) + t[0].size());
  for (const auto& spec : tokens(after, ", \t\r\n")) {
    const std::size_t current = list ? list->size() : 0;
    if (current + spec.size() + 1 > kCipherListSize - 1) {
      reportWarning(Where{kSource}, msg::kTooManyCiphers, t[0].c_str());
      return false;
    }
    if (!list) list.emplace();
    if (!list->empty()) *list += ',';
    *list += spec;
  }
  return true;
}

bool statement(const Tokens& t, std::string_view line) {
  const std::string& name = t[0];
  if (name == "SampleInterval") return sampleInterval(t);
  if (name == "Listen") return listen(t);
  if (name == "SystemLevelAgent") return systemLevelAgent(t);
  if (name == "ClientAuthentication") return clientAuthentication(t);
  if (name == "PartitionData") return partitionData(t);
  if (name == "KeyringFile") return keyringFile(t);
  if (name == "KeyringPassword") return keyringPassword(t);
  if (name == "StashFile") return stashFile(t);
  if (name == "CertificateLabel") return certificateLabel(line);
  if (name == "TLSV10") return cipherList(t, line, argSslConfig.tlsV10);
  if (name == "TLSV11") return cipherList(t, line, argSslConfig.tlsV11);
  if (name == "TLSV12") return cipherList(t, line, argSslConfig.tlsV12);
  reportWarning(Where{kSource}, msg::kBadStatement, name.c_str());
  return false;
}

bool wholeFileChecks() {
  bool ok = true;
  if (argListeners == 0) {
    reportWarning(Where{kSource}, msg::kListenRequired);
    ok = false;
  }
  bool tls = false;
  for (int i = 0; i < argListeners; ++i) tls = tls || argListenSsl[i] != 0;
  if (tls && !argSslConfig.keyringFile) {
    reportWarning(Where{kSource}, msg::kKeyringFileRequired);
    ok = false;
  }
  if (tls && !argSslConfig.keyringPassword && !argSslConfig.stashFile) {
    reportWarning(Where{kSource}, msg::kKeyringPasswordRequired);
    ok = false;
  }
  return ok;
}

ConfigStatus configFailure(const MessageDef& message, int error, int line,
                           std::source_location at = std::source_location::current()) {
  return ConfigStatus{&message, error, line, at.line()};
}

}  // namespace

ConfigStatus configRead(const char* path) {
  FilePtr file(std::fopen(path, "r"));
  if (!file) return configFailure(msg::kConfigUnreadable, errno, 0);

  int lineNumber = 0;
  int failedLine = -1;
  std::string line;
  bool cut = false;
  while (readLine(file.get(), line, cut)) {
    ++lineNumber;
    // A NUL byte would hide the rest of the line from the statement, and a
    // cut line would act on part of one: refuse them rather than act on
    // half a statement.
    const std::size_t nul = line.find('\0');
    const Tokens t = tokens(std::string_view(line).substr(0, nul));
    const bool comment = !t.empty() && t[0][0] == '#';
    if ((nul != std::string::npos || cut) && !comment) {
      // A cut line is named by its statement, not shown whole.
      const char* shown = !cut ? line.c_str() : t.empty() ? "" : t[0].c_str();
      reportWarning(Where{kSource}, msg::kBadStatement, shown);
      failedLine = lineNumber;
      break;
    }
    if (t.empty() || comment) continue;
    if (!statement(t, line)) {
      failedLine = lineNumber;
      break;
    }
  }
  if (failedLine < 0 && std::ferror(file.get())) return configFailure(msg::kConfigReadError, errno, 0);
  file.reset();

  if (failedLine < 0 && !wholeFileChecks()) failedLine = 0;
  if (failedLine >= 0) return configFailure(msg::kConfigError, 0, failedLine);
  return {};
}

void parseConfig(const char* path) {
  const ConfigStatus status = configRead(path);
  if (!status.failed()) return;
  Where at{kSource};
  at.line = status.where;
  if (status.message == &msg::kConfigError) reportFatal(at, msg::kConfigError, path, status.line);
  reportFatal(at, *status.message, path, std::strerror(status.error));
}

}  // namespace ombrix
