// morvek-query for people: tables of the large machine within 80 columns,
// the busiest rows first with --top, and one exit status per failure, each
// with its reason on standard error.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "client/decode_samplers.h"
#include "tests/integration/sampler_harness.h"

namespace ombrix::test {
namespace {

// Runs the morvek-query program as a child process against agents on loopback and checks what a
// user would see. query() builds the command line, waits for the exit and returns the status and
// both output streams in a Ran, which the tests then examine. The first test polls through its own
// client until samples exist, then checks the layout, order and column choice of the printed
// tables. The second walks a list of cases, one for each exit status from 0 to 8.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The password travels in the environment by default; a caller that passes an empty map runs the
// program without one.
Ran query(const std::string& port, std::vector<std::string> args, const std::filesystem::path& dir,
          const std::map<std::string, std::string>& env = {{"OMBRIX_PASSWORD", kDemoPassword}}) {
  std::vector<std::string> argv = {program("morvek-query"), "--host", "127.0.0.1", "--port", port};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, childEnvironment(env), dir);
  const auto status = p.wait(60s);
  // A wait that yields no status becomes -1, which no test expects, so a program that hangs fails
  // the status check.
  return {status.value_or(-1), p.stdoutText(), p.stderrText()};
}

TEST(MorvekQuery, TablesOfTheLargeMachineFitEightyColumnsAndTopShowsTheBusiest) {
  SamplerAgent s(preset("quenby-large"));
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();
  client::EcappSample ecapp;
  // The program gives status 6 while a sampler has no sample yet, so each table printed below is
  // first awaited here.
  ASSERT_EQ(waitForSample(*c, ecapp, client::queryEcapp), 0);
  client::PartMetricsSample metrics;
  ASSERT_EQ(waitForSample(*c, metrics, client::queryPartMetrics), 0);
  client::HpmcSample hpmc;
  ASSERT_EQ(waitForSample<client::HpmcSample>(*c, hpmc, client::queryHpmc,
                                              [](const client::HpmcSample& h) { return h.cores[0].instr != 0; }),
            0);

  const auto dir = s.agent().root().path();
  const Ran all = query(s.agent().port(),
                        {"--user", kDemoUser, "sysinfo", "hvmem", "virtprocinfo", "hpmc", "dpurr", "ecapp",
                         "partmetrics"},
                        dir);
  ASSERT_EQ(all.status, 0) << all.err;
  std::istringstream lines(all.out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 80u) << line;
  // Without a lower bound, empty output would pass the width check above.
  EXPECT_GT(count, 3000u);

  const Ran top = query(s.agent().port(), {"--user", kDemoUser, "--top", "5", "hpmc", "ecapp"}, dir);
  ASSERT_EQ(top.status, 0) << top.err;
  EXPECT_NE(top.out.find(" (5 of 256 rows)\n"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find(" (5 of 1024 rows)\n"), std::string::npos) << top.out;
  // The busiest cores first: the busy% column (second) falls.
  std::istringstream rows(top.out.substr(top.out.find("busy%")));
  // The stream starts in the middle of the heading, at busy%; dropping the rest of that line
  // leaves it at the first row.
  std::string heading;
  std::getline(rows, heading);
  // Higher than any percentage, so the first row always passes.
  double previous = 1e9;
  for (int i = 0; i < 5; ++i) {
    unsigned core = 0;
    double busy = 0;
    rows >> core >> busy;
    // Skips the remaining columns, so the next pass starts at a core number.
    rows.ignore(1000, '\n');
    EXPECT_LE(busy, previous);
    previous = busy;
  }
  const Ran sorted = query(s.agent().port(), {"--user", kDemoUser, "--sort", "coreId", "--top", "1", "hpmc"}, dir);
  // The newline ties the match to the start of a row: five blanks and three digits, a first column
  // eight wide.
  EXPECT_NE(sorted.out.find("\n     999 "), std::string::npos) << sorted.out;
  const Ran unknown = query(s.agent().port(), {"--user", kDemoUser, "--sort", "bogus", "--top", "1", "ecapp"}, dir);
  // An unknown sort column only draws a complaint on standard error; the run still succeeds.
  EXPECT_EQ(unknown.status, 0);
  EXPECT_NE(unknown.err.find("this table has no column bogus"), std::string::npos) << unknown.err;
  // A Quenby processor has no bus counters: no sample ever comes.
  const Ran buz = query(s.agent().port(), {"--user", kDemoUser, "buz"}, dir);
  EXPECT_EQ(buz.status, 7);
  EXPECT_NE(buz.err.find("morvek-query: buz: not available on this processor\n"), std::string::npos) << buz.err;
  EXPECT_NE(buz.out.find("Command 25: not available on this processor"), std::string::npos) << buz.out;
}

// Accepts one connection and closes it at once.
class ClosingPort {
 public:
  ClosingPort() : thread_([this] { ::close(::accept(listener_.fd(), nullptr, nullptr)); }) {}
  // The join returns only once accept() has, so a test must connect to the port or it waits here.
  ~ClosingPort() { thread_.join(); }
  const std::string& port() const { return listener_.port(); }

 private:
  // Declared before the thread that uses it, so it is built first and destroyed last.
  LoopbackListener listener_;
  std::thread thread_;
};

TEST(MorvekQuery, EachFailureHasItsOwnExitStatusAndReason) {
  ServiceAgent agent("Listen 127.0.0.1 %PORT%\n", {"-dothreads", "none"});
  ASSERT_TRUE(agent.serving());
  const auto dir = agent.root().path();
  ClosingPort closing;
  struct Case {
    std::string port;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // Only a part of standard error, so a message can be cut before text that varies, such as the
    // free port's number.
    const char* reason;
  };
  const Case cases[] = {
      {agent.port(), {"--user", kDemoUser, "info"}, {{"OMBRIX_PASSWORD", kDemoPassword}}, 0, ""},
      {agent.port(), {"--user", kDemoUser, "--password-file", "/nonexistent"}, {}, 1, "morvek-query: no password\n"},
      {agent.port(), {"--bogus"}, {}, 2, "morvek-query: unknown option --bogus ("},
      {freePort(), {"info"}, {}, 3, "morvek-query: cannot connect to 127.0.0.1 port "},
      {agent.port(), {"--tls", "info"}, {}, 4, "may not be a TLS listener\n"},
      {agent.port(), {"--user", kDemoUser}, {{"OMBRIX_PASSWORD", "wrong"}}, 5,
       "morvek-query: login failed: authentication failed (rc -24)\n"},
      {agent.port(), {"--user", kDemoUser, "hpmc", "ecapp"}, {{"OMBRIX_PASSWORD", kDemoPassword}}, 6,
       "morvek-query: no sample yet for hpmc (the first comes one sample interval after a client logs in)\n"},
      {agent.port(), {"hpmc"}, {}, 7, "morvek-query: hpmc: login required"},
      {closing.port(), {"--user", kDemoUser}, {{"OMBRIX_PASSWORD", kDemoPassword}}, 8,
       "morvek-query: "},
  };
  for (const Case& c : cases) {
    // Several cases begin with --user, so the expected status tells them apart.
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.status));
    const Ran r = query(c.port, c.args, dir, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace ombrix::test
