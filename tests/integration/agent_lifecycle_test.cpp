/*
 * Starts the real agent in a temporary root and judges it from outside, by its exit status,
 * standard output and error, message log, trace and process-id file. Tests of a running agent
 * follow one path: write a configuration, start the agent, wait for a sign that it is up, send a
 * signal, wait for the exit, then read what it left behind. Waiting for the exit first matters,
 * since the agent goes on writing until its end. The command-line tests send no signal, because
 * the agent ends by itself after -h, --version or -t.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/integration/agent_harness.h"

namespace ombrix::test {
namespace {

namespace fs = std::filesystem;

// Passes each log line through withoutLine, so that the expected texts can end in a plain
// "[morvek]" where the raw text has "[morvek:" and more.
std::vector<std::string> reports(const TempRoot& root) {
  std::vector<std::string> out;
  for (const auto& line : root.logLines()) out.push_back(withoutLine(line));
  return out;
}

TEST(AgentLifecycle, BadConfigurationStopsWithTwoLogLines) {
  const struct {
    std::string config;
    std::vector<std::string> log;
  } cases[] = {
      {"Listen 127.0.0.1 5229\nSampleInterval 0\n",
       {"Warning - SampleInterval not valid: 0. [morvek]", "Error - Error in configuration file \"%p\", line 2. [morvek]"}},
      {"SampleInterval 5\n",
       {"Warning - At least one Listen statement is required. [morvek]",
        "Error - Error in configuration file \"%p\", line 0. [morvek]"}},
  };
  for (const auto& c : cases) {
    TempRoot root;
    root.writeConfig(c.config);
    Agent agent(root);
    ASSERT_EQ(agent.process().wait(30s), 1);
    std::vector<std::string> expected = c.log;
    // The root's path is known only at run time, so %p holds its place. Each case needs the mark
    // in its second entry: without it find gives npos and replace throws. The search of standard
    // error below leaves out the final bracket, because the raw text has a colon there.
    expected[1].replace(expected[1].find("%p"), 2, root.configPath().string());
    EXPECT_EQ(reports(root), expected);
    // Whoever started it sees why it ended.
    EXPECT_NE(agent.process().stderrText().find(expected[1].substr(0, expected[1].size() - 1)), std::string::npos)
        << agent.process().stderrText();
    // The process-id file was written before the configuration was read.
    EXPECT_EQ(readFile(root.at(kPidFilePath)), std::to_string(agent.process().pid()) + "\n");
  }
}

TEST(AgentLifecycle, FatalErrorIsTracedWhenTracing) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 5229\n");
  Agent agent(root, {"-debug", "base", "-x"});
  ASSERT_EQ(agent.process().wait(30s), 1);
  // The trace carries the bare message; the "Error - " in front and the program's name behind
  // belong to the log and standard error. That -debug comes before the bad option lets tracing be
  // on when the error is met.
  EXPECT_NE(agent.trace().find("morvek- Unrecognized command line option [-x]."), std::string::npos);
  EXPECT_EQ(reports(root), std::vector<std::string>{"Error - morvek- Unrecognized command line option [-x]. [morvek]"});
  // The same line on standard error, alone.
  const std::string err = agent.process().stderrText();
  // An empty output must end the test here: back() would be undefined and size() - 1 would wrap
  // around.
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(withoutLine(err.substr(0, err.size() - 1)), "Error - morvek- Unrecognized command line option [-x]. [morvek]");
}

TEST(AgentLifecycle, MissingConfigurationIsReported) {
  TempRoot root;
  Agent agent(root);
  ASSERT_EQ(agent.process().wait(30s), 1);
  EXPECT_EQ(reports(root), std::vector<std::string>{"Error - Configration file \"" + root.configPath().string() +
                                                    "\" cannot be read: No such file or directory. [morvek]"});
  // Standard error is searched raw, so the text stops at the colon that withoutLine removes from
  // the log lines.
  EXPECT_NE(agent.process().stderrText().find("\" cannot be read: No such file or directory. [morvek:"),
            std::string::npos);
}

TEST(AgentLifecycle, StopsInOrderOnSigterm) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  // The banner shows a keyword list whole, though reading it splits it.
  Agent agent(root, {"-debug", "base,lparreg"});
  // The signal must not come during the start: the checks below expect the process-id file, the
  // threads and both log lines to be there already.
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  EXPECT_EQ(readFile(root.at(kPidFilePath)), std::to_string(agent.process().pid()) + "\n");
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  // An orderly stop takes its process-id file away.
  EXPECT_FALSE(fs::exists(root.at(kPidFilePath)));

  const std::string trace = agent.trace();
  const auto at = [&](const std::string& text) { return trace.find(text); };
  // These checks must come before the comparisons of order. A text that is not found has position
  // npos, the largest value, so "a before b" would hold for a missing b.
  ASSERT_NE(at("[15] signal received!"), std::string::npos);
  ASSERT_NE(at("Interrupted by user..."), std::string::npos);
  ASSERT_NE(at("Termination in progress! CtrlC=[1]"), std::string::npos);
  ASSERT_NE(at(" - done\n"), std::string::npos);
  EXPECT_LT(at("signal received!"), at("Termination in progress!"));
  EXPECT_LT(at("Termination in progress!"), at(" - done\n"));
  for (const char* thread : {"main", "thread_signalhandler", "thread_listener"}) {
    char line[64];
    // The name is padded on the right to 25 columns, so "main" is followed by 21 spaces. The whole
    // text is 8 + 25 + 16 = 49 characters, which fits the buffer; a longer name could be cut off
    // by snprintf and the search would then fail.
    std::snprintf(line, sizeof line, "morvek- %-25s- Starting tid=[", thread);
    EXPECT_NE(at(line), std::string::npos) << thread;
  }

  const auto log = reports(root);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" - running in system-wide server mode."), std::string::npos);
  EXPECT_EQ(log[1], "Server running, waiting for clients to request data.");
  const std::string banner = agent.process().stdoutText();
  // rfind from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(banner.rfind("\nOmbrix R1E1D2 ", 0), 0u) << banner;
  EXPECT_NE(banner.find("Command: " + program("morvek") + " -debug base,lparreg \n\n"), std::string::npos) << banner;
  // The trace file is private to the agent.
  struct stat st{};
  ASSERT_EQ(stat(root.at(kTraceFilePath).c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentLifecycle, SecondSignalDoesNotInterruptTheStop) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  Agent agent(root, {"-debug", "base"});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  agent.process().signal(SIGINT);
  // The second signal has to arrive while the stop is under way, so the test waits for the trace
  // to say so. Status 0 and the closing line then show that the stop ran to its end.
  ASSERT_TRUE(agent.waitForTrace("Termination in progress!"));
  agent.process().signal(SIGINT);
  ASSERT_EQ(agent.process().wait(30s), 0);
  EXPECT_NE(agent.trace().find(" - done\n"), std::string::npos);
}

TEST(AgentLifecycle, PartitionModeWhenAnotherHostIsTheSystemLevelAgent) {
  TempRoot root;
  // Another host, here on loopback with its port closed: the registration
  // fails at once and no name is looked up.
  const std::string port = freePort();
  // freePort closes its socket before it returns, so the kernel may give the same number twice.
  // With equal ports the agent would register with its own listener instead of being refused,
  // hence the loop.
  std::string closed = freePort();
  while (closed == port) closed = freePort();
  root.writeConfig("Listen 127.0.0.1 " + port + "\nSystemLevelAgent 127.0.0.1 " + closed + "\n");
  Agent agent(root, {"-debug", "base"});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  // The refused registration is logged independently of the start, so "Ready..." does not mean
  // that its warning is there. A signal sent too early could end the agent before the third line.
  ASSERT_TRUE(waitUntil([&] { return reports(root).size() == 3; }, 20s));
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  const auto log = reports(root);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find(" - running in partition server mode."), std::string::npos);
  // Counted rather than read by index, so that the warning may come before or after the line that
  // says the server is running.
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Warning - thread_reg- Error connecting to server 127.0.0.1 on port " + closed +
                           ": Connection refused (111). [morvek]"),
            1);
}

TEST(AgentLifecycle, PlantedTraceLinkIsNotFollowed) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  const fs::path victim = root.path() / "victim";
  writeFile(victim, "precious\n");
  fs::create_symlink(victim, root.at(kTraceFilePath));
  Agent agent(root, {"-debug", "base"});
  // With the link in place the trace goes to standard error, so the test looks for the text there.
  // waitForTrace would read the link's path and not find it.
  ASSERT_TRUE(waitUntil([&] { return agent.process().stderrText().find("Ready...") != std::string::npos; }, 20s));
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_NE(agent.process().stderrText().find(" - done\n"), std::string::npos);
}

// The process-id file that another agent has taken over since (it wrote
// its own id there) stays at the stop: that agent still runs.
TEST(AgentLifecycle, TheStopLeavesAnotherAgentsProcessIdFile) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  Agent agent(root, {"-debug", "base"});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  // The parent of the test process serves as the other agent: its id belongs to a different
  // process than the agent, which is a child of this one. The file is overwritten only after
  // "Ready...", when the agent has already written its own id.
  const std::string other = std::to_string(getppid()) + "\n";
  writeFile(root.at(kPidFilePath), other);
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  EXPECT_EQ(readFile(root.at(kPidFilePath)), other);
}

constexpr const char* kVersion = "Ombrix 1.1.2 SP3\n";

// -h: the version line, the catalog's usage line, then one line per
// option, each within 80 columns; after the configuration, status 1.
TEST(AgentCommandLine, HelpListsEveryOption) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  Agent agent(root, {"-h"});
  ASSERT_EQ(agent.process().wait(30s), 1);
  const std::string help = agent.process().stderrText();
  EXPECT_EQ(help.rfind(std::string(kVersion) + "Usage: morvek [-conf file]\n", 0), 0u) << help;
  for (const char* option : {"-conf file", "-t", "-d, -D", "-dd, -D2, -ddd, -D3", "-debug list", "-v", "-q",
                             "-dothreads list", "-nothreads list", "-traceserver", "-h", "--version"}) {
    // The line start, the two spaces of indent and the space behind make the match exact: "-t" is
    // not found inside "-traceserver", nor "-h" inside another option's text.
    EXPECT_NE(help.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// --version: the version line on standard output, status 0, and nothing
// started: no process-id file, no trace, no log, not even the processor
// check (no device here).
TEST(AgentCommandLine, VersionStartsNothing) {
  TempRoot root;
  // The empty machine name is kept, because the harness fills in its default only where the
  // variable is not set. No configuration is written either, so the option must work without one.
  Agent agent(root, {"-debug", "base", "--version"}, {{"OMBRIX_SIM_MACHINE", ""}});
  ASSERT_EQ(agent.process().wait(30s), 0);
  EXPECT_EQ(agent.process().stdoutText(), kVersion);
  EXPECT_EQ(agent.process().stderrText(), "");
  EXPECT_FALSE(fs::exists(root.at(kPidFilePath)));
  EXPECT_FALSE(fs::exists(root.at(kTraceFilePath)));
  EXPECT_FALSE(fs::exists(root.at(kMessageLogPath)));
}

// -t: each problem of the file with its line on standard error, status 0
// or 1, and nothing of a running agent's touched: its process-id file,
// trace and log stay as they are.
TEST(AgentCommandLine, CheckReportsEveryProblemWithItsLine) {
  TempRoot root;
  writeFile(root.at(kPidFilePath), "4242\n");
  writeFile(root.at(kTraceFilePath), "a running agent's trace\n");
  const std::string good = (root.path() / "good.conf").string();
  writeFile(good, "# ok\nListen 127.0.0.1 5229\nSystemLevelAgent 127.0.0.5 9080\n");
  const std::string bad = (root.path() / "bad.conf").string();
  writeFile(bad, "Listen 127.0.0.1 5229 ssl\nSampleInterval 0\nSystemLevelAgent 127.0.0.5\nSystemLevelAgent 9080\n");
  const struct {
    std::vector<std::string> options;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-t", "-conf", good}, 0, "Configuration file \"" + good + "\" is valid.\n", ""},
      {{"-conf", good, "-t", "-nothreads", "buz"}, 0, "Configuration file \"" + good + "\" is valid.\n", ""},
      {{"-conf", bad, "-t"},
       1,
       "",
       "Configuration file \"" + bad + "\", line 2: SampleInterval not valid: 0.\n" +
           "Configuration file \"" + bad + "\", line 4: SystemLevelAgent host not valid: 9080.\n" +
           "Configuration file \"" + bad + "\", line 0: KeyringFile statement is required for SSL connections.\n" +
           "Configuration file \"" + bad + "\", line 0: Either KeyringPassword or StashFile statement is required " +
           "for SSL connections.\n"},
      {{"-t", "-conf", good, "-x"}, 1, "", "morvek- Unrecognized command line option [-x].\n"},
      {{"-t"}, 1, "",
       "Configration file \"" + root.configPath().string() + "\" cannot be read: No such file or directory.\n"},
  };
  // The cases share one root, so the files checked after the loop have been through every run, the
  // failing ones included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    // No device: the check needs none.
    Agent agent(root, c.options, {{"OMBRIX_SIM_MACHINE", ""}});
    ASSERT_EQ(agent.process().wait(30s), c.status);
    EXPECT_EQ(agent.process().stdoutText(), c.out);
    EXPECT_EQ(agent.process().stderrText(), c.err);
  }
  EXPECT_EQ(readFile(root.at(kPidFilePath)), "4242\n");
  EXPECT_EQ(readFile(root.at(kTraceFilePath)), "a running agent's trace\n");
  EXPECT_FALSE(fs::exists(root.at(kMessageLogPath)));
}

// Under systemd the message log goes to the system log as well, each line
// with the priority of its kind.
TEST(AgentLifecycle, UnderSystemdTheLogGoesToTheSystemLogToo) {
  TempRoot root;
  // The two keyring statements together draw a warning but do not stop the agent. This gives the
  // log a line of another kind than the two ordinary ones.
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\nStashFile s\nKeyringPassword pw\n");
  const std::string captured = (root.path() / "syslog").string();
  // INVOCATION_ID is what systemd sets for the services it starts. The capture library goes in as
  // the agent's own preload, so the commands the agent runs do not load it and cannot add lines to
  // the captured file.
  Agent agent(root, {}, {{"INVOCATION_ID", "5f1e0c9a"}, {"OMBRIX_TEST_SYSLOG", captured}},
              std::string(OMBRIX_BINARY_DIR) + "/lib/libombrix-syslog-capture.so");
  ASSERT_TRUE(waitUntil([&] { return reports(root).size() == 3; }, 20s));
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  std::vector<std::string> lines;
  std::istringstream text(readFile(captured));
  for (std::string line; std::getline(text, line);) lines.push_back(withoutLine(line));
  ASSERT_EQ(lines.size(), 3u) << readFile(captured);
  // The number in front is the syslog priority: 4 is a warning, 5 a notice.
  EXPECT_EQ(lines[0], "<4> morvek: Warning - Both KeyringPassword and StashFile statements found. [morvek]");
  EXPECT_EQ(lines[1].rfind("<5> morvek: ", 0), 0u);
  EXPECT_NE(lines[1].find(" - running in system-wide server mode."), std::string::npos);
  EXPECT_EQ(lines[2], "<5> morvek: Server running, waiting for clients to request data.");
}

}  // namespace
}  // namespace ombrix::test
