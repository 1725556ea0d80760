#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "tests/unit/core/core_fixture.h"

namespace {
// The system log as this test program has it: each message appended to
// this file (when named) as "<priority> text".
std::string gSystemLogFile;

void capture(int priority, const char* format, va_list args) {
  if (gSystemLogFile.empty()) return;
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  std::ofstream(gSystemLogFile, std::ios::app) << "<" << priority << "> " << text << "\n";
}
}  // namespace

// Stand in for the C library's syslog in this test program (also in its
// fortified form), so that no test writes to the machine's own log.
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(priority, format, args);
  va_end(args);
}
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(priority, format, args);
  va_end(args);
}

namespace ombrix::test {
namespace {

using ::testing::ExitedWithCode;

class MessageLogTest : public CoreTest {};

TEST_F(MessageLogTest, ConcurrentReportsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kReports = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string text = "thread " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < kReports; ++i) reportError(text.c_str(), 0);
    });
  }
  for (auto& th : threads) th.join();
  const std::string log = readFile(root.at("/var/log/ombrix.log"));
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} thread (\d) ([a-h]{200})\n)");
  int count = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    const int t = std::stoi((*it)[1]);
    EXPECT_EQ((*it)[2].str(), std::string(200, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kReports);
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), std::size_t{kThreads * kReports});
}

TEST_F(MessageLogTest, ReportsCarryPrefixTextAndPlace) {
  const unsigned line = __LINE__ + 1;
  reportWarning(Where{"pd_tools"}, msg::kSampleIntervalInvalid, "abc");
  reportNotice(msg::kSystemWideMode, "LPAR7");
  const auto lines = root.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Warning - SampleInterval not valid: abc. [pd_tools:" + std::to_string(line) + "]");
  EXPECT_EQ(lines[1], "LPAR7 - running in system-wide server mode.");
}

// Whoever started the program sees why it ended: a fatal report reaches
// standard error as well as the log.
TEST_F(MessageLogTest, AFatalReportReachesStandardErrorToo) {
  EXPECT_EXIT(reportFatal(Where{"morvek"}, msg::kUnsupportedProcessor), ExitedWithCode(1),
              ::testing::HasSubstr("Error - morvek- System must have a Marlo+ or Quenby processor. [morvek:"));
  const auto lines = root.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(withoutLine(lines[0]), "Error - morvek- System must have a Marlo+ or Quenby processor. [morvek]");
}

// With the system log on, every report goes there too with the priority of
// its kind; a fatal one reaches standard error unless that is the journal
// (systemd names its stream in JOURNAL_STREAM), which has it already.
TEST_F(MessageLogTest, TheSystemLogGetsEveryReportWithItsPriority) {
  const std::string captured = (root.path() / "syslog").string();
  const auto reportAll = [&](bool stderrIsTheJournal) {
    gSystemLogFile = captured;
    struct stat st {};
    fstat(STDERR_FILENO, &st);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (stderrIsTheJournal ? 0 : 1));
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    logToSystemLog();
    reportWarning(Where{"pd_tools"}, msg::kSampleIntervalInvalid, "abc");
    reportNotice(msg::kSystemWideMode, "LPAR7");
    reportFatal(Where{"morvek"}, msg::kUnsupportedProcessor);
  };
  EXPECT_EXIT(reportAll(true), ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("System must")));
  std::vector<std::string> lines;
  std::ifstream in(captured);
  for (std::string line; std::getline(in, line);) lines.push_back(withoutLine(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"<4> Warning - SampleInterval not valid: abc. [pd_tools]",
                                             "<5> LPAR7 - running in system-wide server mode.",
                                             "<3> Error - morvek- System must have a Marlo+ or Quenby processor. [morvek]"}));
  EXPECT_EQ(root.logLines().size(), 3u);
  // Standard error elsewhere: the fatal report reaches it.
  EXPECT_EXIT(reportAll(false), ExitedWithCode(1), ::testing::HasSubstr("Error - morvek- System must"));
}

}  // namespace
}  // namespace ombrix::test
