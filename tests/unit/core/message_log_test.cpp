#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/core/core_fixture.h"

namespace ombrix::test {
namespace {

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

}  // namespace
}  // namespace ombrix::test
