#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include "tests/integration/agent_harness.h"

namespace ombrix::test {
namespace {

namespace fs = std::filesystem;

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
    expected[1].replace(expected[1].find("%p"), 2, root.configPath().string());
    EXPECT_EQ(reports(root), expected);
    // The process-id file was written before the configuration was read.
    EXPECT_EQ(readFile(root.at(kPidFilePath)), std::to_string(agent.process().pid()) + "\n");
  }
}

TEST(AgentLifecycle, FatalErrorIsTracedWhenTracing) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 5229\n");
  Agent agent(root, {"-debug", "base", "-x"});
  ASSERT_EQ(agent.process().wait(30s), 1);
  EXPECT_NE(agent.trace().find("morvek- Unrecognized command line option [-x]."), std::string::npos);
  EXPECT_EQ(reports(root), std::vector<std::string>{"Error - morvek- Unrecognized command line option [-x]. [morvek]"});
}

TEST(AgentLifecycle, MissingConfigurationIsReported) {
  TempRoot root;
  Agent agent(root);
  ASSERT_EQ(agent.process().wait(30s), 1);
  EXPECT_EQ(reports(root), std::vector<std::string>{"Error - Configration file \"" + root.configPath().string() +
                                                    "\" cannot be read: No such file or directory. [morvek]"});
}

TEST(AgentLifecycle, StopsInOrderOnSigterm) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  // The banner shows a keyword list whole, though reading it splits it.
  Agent agent(root, {"-debug", "base,lparreg"});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  EXPECT_EQ(readFile(root.at(kPidFilePath)), std::to_string(agent.process().pid()) + "\n");
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);

  const std::string trace = agent.trace();
  const auto at = [&](const std::string& text) { return trace.find(text); };
  ASSERT_NE(at("[15] signal received!"), std::string::npos);
  ASSERT_NE(at("Interrupted by user..."), std::string::npos);
  ASSERT_NE(at("Termination in progress! CtrlC=[1]"), std::string::npos);
  ASSERT_NE(at(" - done\n"), std::string::npos);
  EXPECT_LT(at("signal received!"), at("Termination in progress!"));
  EXPECT_LT(at("Termination in progress!"), at(" - done\n"));
  for (const char* thread : {"main", "thread_signalhandler", "thread_listener"}) {
    char line[64];
    std::snprintf(line, sizeof line, "morvek- %-25s- Starting tid=[", thread);
    EXPECT_NE(at(line), std::string::npos) << thread;
  }

  const auto log = reports(root);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" - running in system-wide server mode."), std::string::npos);
  EXPECT_EQ(log[1], "Server running, waiting for clients to request data.");
  const std::string banner = agent.process().stdoutText();
  EXPECT_EQ(banner.rfind("\nOmbrix R1E1D2 ", 0), 0u) << banner;
  EXPECT_NE(banner.find("Command: " + program("morvek") + " -debug base,lparreg \n\n"), std::string::npos) << banner;
  // The trace file is private to the agent.
  struct stat st{};
  ASSERT_EQ(stat(root.at(kTraceFilePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentLifecycle, SecondSignalDoesNotInterruptTheStop) {
  TempRoot root;
  root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
  Agent agent(root, {"-debug", "base"});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  agent.process().signal(SIGINT);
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
  std::string closed = freePort();
  while (closed == port) closed = freePort();
  root.writeConfig("Listen 127.0.0.1 " + port + "\nSystemLevelAgent 127.0.0.1 " + closed + "\n");
  Agent agent(root, {"-debug", "base"});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  ASSERT_TRUE(waitUntil([&] { return reports(root).size() == 3; }, 20s));
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  const auto log = reports(root);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find(" - running in partition server mode."), std::string::npos);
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
  ASSERT_TRUE(waitUntil([&] { return agent.process().stderrText().find("Ready...") != std::string::npos; }, 20s));
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_NE(agent.process().stderrText().find(" - done\n"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::test
