// Operator messages shared by both programs: the timestamp, the message
// catalog lookup, the message log, and the building of error, warning and
// notice reports.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nl_types.h>
#include <source_location>
#include <string>
#include <string_view>

#include "common/message.h"

namespace ombrix {

inline constexpr const char* kCatalogName = "qpfombrix.cat";

// Message-log and catalog state (one per process). Both open on first use;
// the opening is serialised, so a first report may come from any thread.
extern std::atomic<FILE*> logFile;
extern nl_catd kivracat;
extern std::atomic<int> catOpen;

// Writes the local time as "%Y-%m-%d %H:%M:%S.mmm" into buffer (24 bytes at
// least) and returns buffer.
char* timestamp(char* buffer);

void openCatalog();

// The catalog's text for (set, number), or defaultText when the catalog is
// missing or has no such entry.
const char* getCatalog(int set, int number, const char* defaultText);

// The catalog text of a message, used as a printf format by the callers.
// A catalog entry whose conversions differ from the built-in text's is not
// trusted (it would read arguments that were never passed): the built-in
// text is returned instead.
const char* catalogText(const MessageDef& message);

// The system log's priority of a report (the values of syslog.h).
enum class ReportPriority : int { kError = 3, kWarning = 4, kNotice = 5 };

// Appends one "timestamp text" line to the message log; returns the fprintf
// result. severity is 1 for a report that ends the process, 0 otherwise; a
// report that ends the process is written to standard error as well, unless
// that is where the log already goes (or the journal, which the system log
// reaches). With the system log on, the text goes there too, with the
// priority given (without one: an error for severity 1, else a notice).
int reportError(const char* text, unsigned char severity);
int reportError(const char* text, unsigned char severity, ReportPriority priority);

// Sends every further report to the system log (syslog(3); the journal
// under systemd) as well as to the message log, under the program's name.
void logToSystemLog();

// Sends every further report to standard error (the editor's choice).
void logToStdErr();

// Closes the message log; the next report opens it again (at the path the
// environment then gives). For tests that move OMBRIX_ROOT.
void closeMessageLog();

// True when fmt and reference have the same printf conversions in the same
// order.
bool sameConversions(const char* fmt, const char* reference);

// printf into a std::string.
std::string formatText(const char* fmt, ...);

// The reporting place shown as "[source:line]" after a warning or error.
// `source` is the module's name as administrators know it, not a file path.
struct Where {
  const char* source;
  unsigned line;
  Where(const char* s, std::source_location l = std::source_location::current())
      : source(s), line(l.line()) {}
};

// Called with the formatted default text of a fatal error, warning or notice,
// so that the agent can copy it into its trace. Set once at start-up.
using ReportTracer = void (*)(const std::string& text);
void setReportTracer(ReportTracer tracer);
void traceReport(const std::string& text);

// "%s%s [%s:%d]": the severity prefix, the message text and the place.
std::string buildReport(const MessageDef& prefix, const std::string& text, const Where& at);

template <typename... Args>
std::string messageText(const MessageDef& m, Args... args) {
  return formatText(catalogText(m), args...);
}

template <typename... Args>
void reportWarning(Where at, const MessageDef& m, Args... args);

// A warning that peers can make happen at will (refused connections,
// failed logons), about the peer whose address is given (kNoPeer for one
// about no peer). Bursts are kept apart per message and peer: the first
// warning of a burst is logged, further ones within kReportBurstSeconds are
// held back, and when the burst ends one line repeats the last of them and
// says how many were held back (report_limit.h).
template <typename... Args>
void reportWarningLimited(Where at, std::string_view peer, const MessageDef& m, Args... args);

// reportWarningLimited about a name as well (the user of a failed logon):
// a burst keeps the names it held back, with their addresses when the burst
// is shared by several, and its summary line shows them.
template <typename... Args>
void reportWarningLimitedNamed(Where at, std::string_view peer, std::string_view name, const MessageDef& m,
                               Args... args);

inline constexpr int kReportBurstSeconds = 10;
inline constexpr std::string_view kNoPeer{};

// Whether a limited warning (its message, peer, text, place and the name
// it is about, if any) is logged now; logs the summaries of the bursts that
// have ended first.
bool reportGate(const Where& at, std::string_view peer, const MessageDef& m, const std::string& text,
                std::string_view name = {});

// Logs the summaries of the bursts that have ended by now, or of every
// burst when `all` (at the stop). The agent calls it a few times a second,
// so that a burst's count is logged when it ends, not at the next warning.
void endReportBursts(bool all = false);

// Forgets every burst, so that the next limited warning of each kind is
// logged. For tests that count log lines.
void resetReportBursts();

template <typename... Args>
[[noreturn]] void reportFatal(Where at, const MessageDef& m, Args... args);

template <typename... Args>
void reportNotice(const MessageDef& m, Args... args);

}  // namespace ombrix

#include "common/messages.h"

namespace ombrix {

template <typename... Args>
void reportWarning(Where at, const MessageDef& m, Args... args) {
  traceReport(formatText(m.text, args...));
  reportError(buildReport(msg::kWarningPrefix, messageText(m, args...), at).c_str(), 0, ReportPriority::kWarning);
}

template <typename... Args>
void reportWarningLimited(Where at, std::string_view peer, const MessageDef& m, Args... args) {
  const std::string text = messageText(m, args...);
  if (!reportGate(at, peer, m, text)) return;
  traceReport(formatText(m.text, args...));
  reportError(buildReport(msg::kWarningPrefix, text, at).c_str(), 0, ReportPriority::kWarning);
}

template <typename... Args>
void reportWarningLimitedNamed(Where at, std::string_view peer, std::string_view name, const MessageDef& m,
                               Args... args) {
  const std::string text = messageText(m, args...);
  if (!reportGate(at, peer, m, text, name)) return;
  traceReport(formatText(m.text, args...));
  reportError(buildReport(msg::kWarningPrefix, text, at).c_str(), 0, ReportPriority::kWarning);
}

template <typename... Args>
[[noreturn]] void reportFatal(Where at, const MessageDef& m, Args... args) {
  traceReport(formatText(m.text, args...));
  reportError(buildReport(msg::kErrorPrefix, messageText(m, args...), at).c_str(), 1);
  std::exit(1);
}

template <typename... Args>
void reportNotice(const MessageDef& m, Args... args) {
  traceReport(formatText(m.text, args...));
  reportError(messageText(m, args...).c_str(), 0);
}

}  // namespace ombrix
