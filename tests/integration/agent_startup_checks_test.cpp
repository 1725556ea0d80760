// The start-up checks of the processor and the hypervisor's interfaces, with
// the agent on simulated machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "tests/integration/agent_harness.h"

namespace ombrix::test {
namespace {

// Gives the log in the form the expected texts use, ending in "[morvek]" without a source line, so
// that whole lines can be compared for equality.
std::vector<std::string> reports(const TempRoot& root) {
  std::vector<std::string> out;
  for (const auto& line : root.logLines()) out.push_back(withoutLine(line));
  return out;
}

// A preset with some keys of the machine changed; returns its path.
std::string machineWith(const TempRoot& root, const std::string& preset, const std::string& keys) {
  // The changed keys go in right behind the first brace: a preset {"a": 1} with the keys "b": 2
  // becomes {"b": 2,"a": 1}. A key that the preset has too then stands twice, the new value first,
  // so the change counts only if the reader takes the first. keys must not be empty, or the text
  // would begin with a stray comma. The file name is fixed, so a second call with the same root
  // overwrites the first machine.
  const std::string text = readFile(Agent::machine(preset));
  const auto path = root.path() / "machine.json";
  writeFile(path, "{" + keys + "," + text.substr(text.find('{') + 1));
  return path.string();
}

// Each preset gets a fresh root, so the two log lines belong to its run alone. Exactly two means
// that the checks passed without a warning.
TEST(AgentStartupChecks, StartsOnEverySupportedGeneration) {
  for (const char* preset : {"marlo-small", "marloplus-small", "quenby-small"}) {
    SCOPED_TRACE(preset);
    TempRoot root;
    root.writeConfig("Listen 127.0.0.1 " + freePort() + "\n");
    Agent agent(root, {"-debug", "base"}, {{"OMBRIX_SIM_MACHINE", Agent::machine(preset)}});
    ASSERT_TRUE(agent.waitForTrace("Ready..."));
    agent.process().signal(SIGTERM);
    ASSERT_EQ(agent.process().wait(30s), 0);
    const auto log = reports(root);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "Server running, waiting for clients to request data.");
    EXPECT_NE(log[0].find(" - running in system-wide server mode."), std::string::npos);
  }
}

// Shared by two cases below: a processor that is not supported and a machine without a device give
// the same report.
constexpr const char* kUnsupported = "Error - morvek- System must have a Marlo+ or Quenby processor. [morvek]";

TEST(AgentStartupChecks, RefusesToStart) {
  const struct {
    const char* name;
    std::string preset;  // empty: no machine, so no device
    // Members of a JSON object without the braces, put in front of the preset's own by
    // machineWith.
    std::string keys;
    std::string config;
    std::string report;
  } cases[] = {
      // The processor is checked before the configuration is read: its error is not reported.
      {"unsupported processor", "marlo-small", R"("pvr": 4063488)", "SampleInterval 0\n", kUnsupported},
      {"no device", "", "", "Listen 127.0.0.1 5229\n", kUnsupported},
      {"version 2 interfaces", "quenby-small", R"("interfaceVersion": 2)", "Listen 127.0.0.1 5229\n",
       "Error - morvek- Gpci_tools- Server does not support the required interfaces. Firmware version 7.7 or greater "
       "is required.. [morvek]"},
      {"interfaces not enabled", "marloplus-small", R"("expandedRequestsValid": false)", "Listen 127.0.0.1 5229\n",
       "Error - morvek- Gpci_tools- Server does not have the required interfaces enabled. Use the 'tallyGate "
       "-perfData TRUE' ordax macro invocation to enable them.. [morvek]"},
      {"capabilities call fails", "quenby-small", R"("faults": [{"kind": "returnCode", "request": 64, "code": 18446744069414584832}])",
       "Listen 127.0.0.1 5229\n", "Error - morvek- Gpci_tools- Error in GPCIGETINTERFACESTATUS. [morvek]"},
      {"unauthorised partition in system-wide mode", "marloplus-small", R"("allowedPerfData": false)",
       "Listen 127.0.0.1 5229\n",
       "Error - morvek- Gpci_tools- Partition is not authorized to collect system-wide performance metrics. Enable "
       "the 'Allow performance information collection' partition property using the Helmstation.. [morvek]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.writeConfig(c.config);
    // An empty name must reach the agent as it is: the harness keeps a variable that is set, even
    // to nothing, and would choose its default machine if it were left out.
    const std::string machine = c.preset.empty() ? "" : machineWith(root, c.preset, c.keys);
    Agent agent(root, {}, {{"OMBRIX_SIM_MACHINE", machine}});
    ASSERT_EQ(agent.process().wait(30s), 1);
    // The whole log is compared, so a refused start may leave this one line only: no line about
    // the mode and none about running.
    EXPECT_EQ(reports(root), std::vector<std::string>{c.report});
  }
}

// The same missing permission that stops the agent in system-wide mode is no obstacle here,
// because the SystemLevelAgent statement names another port and so puts the agent in partition
// mode.
TEST(AgentStartupChecks, UnauthorisedPartitionRunsInPartitionMode) {
  TempRoot root;
  // The system-level agent: on loopback with its port closed, so that the
  // registration fails at once and no name is looked up.
  const std::string port = freePort();
  // Two calls may return the same port, as each frees it again. The agent would then reach its own
  // listener and the refusal expected below would not come.
  std::string closed = freePort();
  while (closed == port) closed = freePort();
  root.writeConfig("Listen 127.0.0.1 " + port + "\nSystemLevelAgent 127.0.0.1 " + closed + "\n");
  Agent agent(root, {"-debug", "base"},
              {{"OMBRIX_SIM_MACHINE", machineWith(root, "quenby-small", R"("allowedPerfData": false)")}});
  ASSERT_TRUE(agent.waitForTrace("Ready..."));
  // The warning about the registration may come later than "Ready...", so all three lines are
  // awaited before the signal.
  ASSERT_TRUE(waitUntil([&] { return reports(root).size() == 3; }, 20s));
  agent.process().signal(SIGTERM);
  ASSERT_EQ(agent.process().wait(30s), 0);
  const auto log = reports(root);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find(" - running in partition server mode."), std::string::npos);
  // Only the line about the mode has a fixed place. The other two may come in either order and are
  // therefore counted, each exactly once.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Server running, waiting for clients to request data."), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Warning - thread_reg- Error connecting to server 127.0.0.1 on port " + closed +
                           ": Connection refused (111). [morvek]"),
            1);
}

}  // namespace
}  // namespace ombrix::test
