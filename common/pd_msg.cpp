#include "common/pd_msg.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/paths.h"
#include "common/report_limit.h"

namespace ombrix {

std::atomic<FILE*> logFile{nullptr};
nl_catd kivracat = reinterpret_cast<nl_catd>(-1);
std::atomic<int> catOpen{0};

namespace {
ReportTracer gReportTracer = nullptr;
std::mutex gLogOpenLock;
std::mutex gCatalogOpenLock;

std::mutex gBurstLock;
ReportLimiter gBursts;

void logLines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) reportError(line.c_str(), 0, ReportPriority::kWarning);
}

static_assert(static_cast<int>(ReportPriority::kError) == LOG_ERR &&
              static_cast<int>(ReportPriority::kWarning) == LOG_WARNING &&
              static_cast<int>(ReportPriority::kNotice) == LOG_NOTICE);

std::atomic<bool> gSystemLog{false};

// True when standard error is the journal's stream: systemd names that
// stream's device and inode in JOURNAL_STREAM.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st{};
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}
}  // namespace

bool reportGate(const Where& at, std::string_view peer, const MessageDef& m, const std::string& text,
                std::string_view name) {
  std::vector<std::string> ended;
  bool logged = false;
  {
    const std::lock_guard<std::mutex> held(gBurstLock);
    logged = gBursts.offer(m, peer, text, at, ReportLimiter::Clock::now(), ended, name);
  }
  logLines(ended);
  return logged;
}

void endReportBursts(bool all) {
  std::vector<std::string> ended;
  {
    const std::lock_guard<std::mutex> held(gBurstLock);
    if (gBursts.empty()) return;
    gBursts.expire(ReportLimiter::Clock::now(), all, ended);
  }
  logLines(ended);
}

void resetReportBursts() {
  const std::lock_guard<std::mutex> held(gBurstLock);
  gBursts.clear();
}

char* timestamp(char* buffer) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // 19 characters for the date and time, 4 for the milliseconds, 1 for NUL.
  std::size_t n = std::strftime(buffer, 20, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buffer + n, 24 - n, ".%03d", static_cast<int>(now.tv_usec / 1000 % 1000));
  return buffer;
}

void openCatalog() { kivracat = catopen(kCatalogName, 0); }

const char* getCatalog(int set, int number, const char* defaultText) {
  if (catOpen.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> held(gCatalogOpenLock);
    if (catOpen.load(std::memory_order_relaxed) == 0) {
      openCatalog();
      catOpen.store(1, std::memory_order_release);
    }
  }
  if (kivracat == reinterpret_cast<nl_catd>(-1)) return defaultText;
  const char* text = catgets(kivracat, set, number, defaultText);
  return text != nullptr ? text : defaultText;
}

namespace {

// A field width or precision of more digits than this (a field of 1000
// characters or more) is no translation's: every report of the text would
// be that long.
constexpr long kMaxFieldDigits = 3;

// The conversion letters of a printf format, with their lengths and a '*'
// for each width or precision taken from the arguments, in order ("%08X"
// and "%8X" differ only in flags and width and count as the same; a field
// too wide is marked '!'). A directive is read as printf reads it: flags,
// width, precision, length, letter. A character out of that order is its
// letter, as it is to printf: "%1-lX" reads no argument and never matches
// "%lX".
std::vector<std::string> conversions(const char* fmt) {
  std::vector<std::string> out;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    std::string spec;
    const auto digits = [&spec](const char*& q) {
      const char* first = q;
      while (*q >= '0' && *q <= '9') ++q;
      if (q - first > kMaxFieldDigits) spec += '!';
    };
    while (*p != '\0' && std::string_view("-+ #0").find(*p) != std::string_view::npos) ++p;
    if (*p == '*') {
      spec += *p++;
    } else {
      digits(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        spec += *p++;
      } else {
        digits(p);
      }
    }
    while (*p != '\0' && std::string_view("hlLqjzt").find(*p) != std::string_view::npos) spec += *p++;
    if (*p == '\0') {
      spec += '?';
      out.push_back(spec);
      break;
    }
    spec += *p;
    out.push_back(spec);
  }
  return out;
}

}  // namespace

bool sameConversions(const char* fmt, const char* reference) {
  return conversions(fmt) == conversions(reference);
}

const char* catalogText(const MessageDef& message) {
  const char* text = getCatalog(message.set, message.number, message.text);
  if (text == message.text || sameConversions(text, message.text)) return text;
  return message.text;
}

void logToSystemLog() {
  openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
  gSystemLog.store(true, std::memory_order_release);
}

int reportError(const char* text, unsigned char severity) {
  return reportError(text, severity, severity == 1 ? ReportPriority::kError : ReportPriority::kNotice);
}

int reportError(const char* text, unsigned char severity, ReportPriority priority) {
  FILE* out = logFile.load(std::memory_order_acquire);
  if (out == nullptr) {
    std::lock_guard<std::mutex> held(gLogOpenLock);
    out = logFile.load(std::memory_order_relaxed);
    if (out == nullptr) {
      const std::string path = resolvePath(kMessageLogPath);
      out = std::fopen(path.c_str(), "a");
      if (out == nullptr) out = stderr;
      setvbuf(out, nullptr, _IONBF, 0);
      logFile.store(out, std::memory_order_release);
    }
  }
  char stamp[32];
  timestamp(stamp);
  // One write per line, so that reports of different threads never mix.
  const std::string line = std::string(stamp) + " " + text + "\n";
  const int written = std::fprintf(out, "%s", line.c_str());
  const bool systemLog = gSystemLog.load(std::memory_order_acquire);
  if (systemLog) syslog(static_cast<int>(priority), "%s", text);
  // Whoever started the program sees why it ended, not only the log.
  if (severity == 1 && out != stderr && !(systemLog && stderrIsJournal())) std::fprintf(stderr, "%s\n", text);
  return written;
}

void logToStdErr() {
  std::lock_guard<std::mutex> held(gLogOpenLock);
  FILE* old = logFile.exchange(stderr);
  if (old != nullptr && old != stderr) std::fclose(old);
}

void closeMessageLog() {
  std::lock_guard<std::mutex> held(gLogOpenLock);
  FILE* old = logFile.exchange(nullptr);
  if (old != nullptr && old != stderr) std::fclose(old);
}

std::string formatText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return out;
}

void setReportTracer(ReportTracer tracer) { gReportTracer = tracer; }

void traceReport(const std::string& text) {
  if (gReportTracer != nullptr) gReportTracer(text);
}

std::string buildReport(const MessageDef& prefix, const std::string& text, const Where& at) {
  return formatText("%s%s [%s:%d]", catalogText(prefix), text.c_str(), at.source, static_cast<int>(at.line));
}

}  // namespace ombrix
