#include "agent/core/config_file.h"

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

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string certsRelative(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return resolvePath(kCertsDir) + name;
}

std::size_t listLength(const std::optional<std::string>& list) { return list ? list->size() : 0; }

// What the settings hold so far, as far as a statement's limits depend on it.
ConfigTally settingsTally() {
  ConfigTally tally;
  tally.listeners = argListeners;
  tally.systemLevelAgents = argPrimaryMorveks;
  tally.cipherLength = {listLength(argSslConfig.tlsV10), listLength(argSslConfig.tlsV11),
                        listLength(argSslConfig.tlsV12)};
  return tally;
}

void appendCiphers(const ConfigTokens& t, std::string_view line, std::optional<std::string>& list) {
  for (const auto& spec : configCipherSpecs(t[0], line)) {
    if (!list) list.emplace();
    if (!list->empty()) *list += ',';
    *list += spec;
  }
}

// Applies a statement that the grammar took.
void apply(const ConfigTokens& t, std::string_view line, const ListenAddress& listen) {
  switch (configKeyword(t[0])) {
    case ConfigKeyword::kSampleInterval:
      argSamplePeriodSecs = configNumber(t[1], 1, 120).value_or(argSamplePeriodSecs);
      break;
    case ConfigKeyword::kListen: {
      const int slot = argListeners++;
      argListen[slot] = listen.address;
      argListenLength[slot] = listen.length;
      argListenSsl[slot] = listen.ssl ? 1 : 0;
      break;
    }
    case ConfigKeyword::kSystemLevelAgent: {
      if (t.size() < 2) {
        argPartitionMode = 0;
        break;
      }
      PrimaryMorvek& entry = argPrimaryMorvek[argPrimaryMorveks++];
      entry = PrimaryMorvek{};
      entry.host = upperCase(t[1]);
      if (t.size() > 2) entry.port = t[2];
      entry.ssl = t.size() > 3 ? 1 : 0;
      argPartitionMode = 1;
      break;
    }
    case ConfigKeyword::kClientAuthentication:
      argLparClientAuthentication = t[1] == "partition" ? 1 : 0;
      break;
    case ConfigKeyword::kPartitionData:
      argPartitionData = t[1] == "commands" ? PartitionData::kCommands : PartitionData::kKernel;
      break;
    case ConfigKeyword::kKeyringFile:
      argSslConfig.keyringFile = certsRelative(t[1]);
      break;
    case ConfigKeyword::kKeyringPassword:
      argSslConfig.keyringPassword = t[1];
      break;
    case ConfigKeyword::kStashFile:
      argSslConfig.stashFile = certsRelative(t[1]);
      break;
    case ConfigKeyword::kCertificateLabel:
      argSslConfig.certificateLabel = std::string(configCertificateLabel(line));
      break;
    case ConfigKeyword::kTlsV10:
      appendCiphers(t, line, argSslConfig.tlsV10);
      break;
    case ConfigKeyword::kTlsV11:
      appendCiphers(t, line, argSslConfig.tlsV11);
      break;
    case ConfigKeyword::kTlsV12:
      appendCiphers(t, line, argSslConfig.tlsV12);
      break;
    case ConfigKeyword::kUnknown:
      break;
  }
}

// Where the problems of a file go: to the message log as warnings, or, when
// the file is only checked, into the caller's list with their lines.
class ProblemSink {
 public:
  explicit ProblemSink(std::vector<ConfigLineProblem>* problems) : problems_(problems) {}

  bool collecting() const { return problems_ != nullptr; }

  void report(const ConfigProblem& p, int line, bool refuses = true) {
    if (problems_ != nullptr) {
      problems_->push_back(ConfigLineProblem{line, p.shown(), refuses});
    } else if (p.text) {
      reportWarning(Where{kSource}, *p.message, p.text->c_str());
    } else if (p.number) {
      reportWarning(Where{kSource}, *p.message, *p.number);
    } else {
      reportWarning(Where{kSource}, *p.message);
    }
  }

 private:
  std::vector<ConfigLineProblem>* problems_;
};

ConfigProblem problemOf(const MessageDef& message) { return ConfigProblem{&message, std::nullopt, std::nullopt}; }

// Checks and applies one statement: false when it was refused.
bool statement(const ConfigTokens& t, std::string_view line, int lineNumber, ProblemSink& sink) {
  ListenAddress listen;
  const ConfigProblem p = configCheck(t, line, settingsTally(), &listen);
  if (p.failed()) {
    sink.report(p, lineNumber);
    return false;
  }
  const ConfigKeyword keyword = configKeyword(t[0]);
  if (keyword == ConfigKeyword::kKeyringPassword && argSslConfig.stashFile) {
    sink.report(problemOf(msg::kPasswordAfterStash), lineNumber, false);
  }
  if (keyword == ConfigKeyword::kStashFile && argSslConfig.keyringPassword) {
    sink.report(problemOf(msg::kStashAfterPassword), lineNumber, false);
  }
  apply(t, line, listen);
  return true;
}

bool wholeFileChecks(ProblemSink& sink) {
  bool ok = true;
  if (argListeners == 0) {
    sink.report(problemOf(msg::kListenRequired), 0);
    ok = false;
  }
  bool tls = false;
  for (int i = 0; i < argListeners; ++i) tls = tls || argListenSsl[i] != 0;
  if (tls && !argSslConfig.keyringFile) {
    sink.report(problemOf(msg::kKeyringFileRequired), 0);
    ok = false;
  }
  if (tls && !argSslConfig.keyringPassword && !argSslConfig.stashFile) {
    sink.report(problemOf(msg::kKeyringPasswordRequired), 0);
    ok = false;
  }
  return ok;
}

ConfigStatus configFailure(const MessageDef& message, int error, int line,
                           std::source_location at = std::source_location::current()) {
  return ConfigStatus{&message, error, line, at.line()};
}

}  // namespace

ConfigStatus configRead(const char* path, std::vector<ConfigLineProblem>* problems) {
  FilePtr file(std::fopen(path, "r"));
  if (!file) return configFailure(msg::kConfigUnreadable, errno, 0);

  ProblemSink sink(problems);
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
    const ConfigTokens t = configTokens(std::string_view(line).substr(0, nul));
    const bool comment = !t.empty() && t[0][0] == '#';
    bool taken = true;
    if ((nul != std::string::npos || cut) && !comment) {
      // A cut line is named by its statement, not shown whole.
      const char* shown = !cut ? line.c_str() : t.empty() ? "" : t[0].c_str();
      sink.report(ConfigProblem{&msg::kBadStatement, std::string(shown), std::nullopt}, lineNumber);
      taken = false;
    } else if (!t.empty() && !comment) {
      taken = statement(t, line, lineNumber, sink);
    }
    if (!taken && failedLine < 0) failedLine = lineNumber;
    // A file that is only checked is read to its end, to find every problem.
    if (!taken && !sink.collecting()) break;
  }
  if (failedLine < 0 && std::ferror(file.get())) return configFailure(msg::kConfigReadError, errno, 0);
  file.reset();

  if ((failedLine < 0 || sink.collecting()) && !wholeFileChecks(sink) && failedLine < 0) failedLine = 0;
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
