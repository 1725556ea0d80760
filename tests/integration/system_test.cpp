/*
 * Runs an agent on simulated machines and checks its answers to the system information, affinity
 * domain and virtual processor queries. A test names or writes a machine file, startAgent hands
 * its path over through the environment, loggedIn opens a session and askAll decodes the three
 * records. Warnings are counted with linesWith after the queries that cause them. The cases range
 * from records that fit and records cut at their limits to a refused topology and a client that
 * never reads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "client/decode_system.h"
#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

using client::Connection;

// An empty path leaves OMBRIX_SIM_MACHINE out of the environment instead of setting it to an empty
// value. Callers check serving() before they connect.
std::unique_ptr<ServiceAgent> startAgent(const std::string& machine) {
  std::map<std::string, std::string> env;
  if (!machine.empty()) env["OMBRIX_SIM_MACHINE"] = machine;
  auto agent = std::make_unique<ServiceAgent>("Listen 127.0.0.1 %PORT%\n", std::vector<std::string>{}, env);
  return agent;
}

// GoogleTest's ASSERT macros need a void function, so a failure here is recorded with EXPECT and
// the connection is returned all the same. rc starts at 99 so that a login which stores no result
// cannot pass as 0.
std::unique_ptr<Connection> loggedIn(const ServiceAgent& agent) {
  auto c = agent.connect();
  std::int32_t rc = 99;
  EXPECT_EQ(c->login(kDemoUser, kDemoPassword, rc), 0) << c->error();
  EXPECT_EQ(rc, 0);
  return c;
}

struct Answers {
  client::SysInfo sysinfo;
  client::Hvmem hvmem;
  client::VirtProcInfo virtprocinfo;
};

// Two results are checked per query: the return value tells whether the exchange and the decoding
// worked, rc is the agent's own answer. An agent may refuse with a nonzero rc while the return
// value is 0.
Answers askAll(Connection& c) {
  Answers a;
  std::int32_t rc = 99;
  std::string error;
  EXPECT_EQ(client::querySysInfo(c, rc, a.sysinfo, error), 0) << error;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(client::queryHvmem(c, rc, a.hvmem, error), 0) << error;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(client::queryVirtProcInfo(c, rc, a.virtprocinfo, error), 0) << error;
  EXPECT_EQ(rc, 0);
  return a;
}

nlohmann::json machineFile(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Counts lines, not occurrences, over the whole log so far. A count of 1 after two identical
// rounds therefore means that the second round added nothing.
std::size_t linesWith(const ServiceAgent& agent, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : agent.root().logLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Each preset's machine answered whole: every chip and core, every domain,
// every partition, every virtual processor group; the record limits hold
// the large presets exactly.
TEST(SystemCommands, PresetsAreAnsweredWhole) {
  // Threads per core are stated here and not taken from the machine file. quenby-small, with 32
  // cores, must report 32 * 6 = 192 processors.
  const struct {
    std::string preset;
    std::uint32_t threadsPerCore;
  } cases[] = {{"marlo-small", 4}, {"marloplus-small", 4}, {"quenby-small", 6}, {"quenby-large", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    const std::string path = Agent::machine(c.preset);
    const auto machine = machineFile(path);
    const auto& topology = machine["topology"];
    const std::uint32_t chips = topology["nodes"].get<std::uint32_t>() * topology["chipsPerNode"].get<std::uint32_t>();
    const std::uint32_t cores = chips * topology["coresPerChip"].get<std::uint32_t>();
    // Partitions can be listed one by one, generated from a template, or both, so the expected
    // number is the sum of the two.
    std::uint32_t partitions = static_cast<std::uint32_t>(machine["partitions"].size());
    if (machine.contains("partitionTemplate")) partitions += machine["partitionTemplate"]["count"].get<std::uint32_t>();

    auto agent = startAgent(path);
    writeFile(agent->root().at(kSystemIdPath), std::string("TVX,SERIAL-") + c.preset);
    // A failed ASSERT leaves the whole test, so the presets after it are not tried; the scoped
    // trace names the one that failed.
    ASSERT_TRUE(agent->serving());
    auto connection = loggedIn(*agent);
    const Answers a = askAll(*connection);

    EXPECT_EQ(a.sysinfo.nchips, chips);
    EXPECT_EQ(a.sysinfo.ncores, cores);
    EXPECT_EQ(a.sysinfo.npcpus, cores * c.threadsPerCore);
    EXPECT_EQ(a.sysinfo.nnodes, topology["nodes"].get<std::uint32_t>());
    // The prefix has 11 characters and the longest preset name 15, which makes 26, so none of
    // these serials reaches the cut at 31.
    EXPECT_EQ(a.sysinfo.serial, ("TVX,SERIAL-" + c.preset).substr(0, 31));
    for (const auto& core : a.sysinfo.cores) {
      // Running cores report their frequencies.
      if (core.state >= 4) {
        EXPECT_NE(core.nominalMhz, 0u) << core.coreId;
      }
    }
    EXPECT_EQ(a.hvmem.domains.size(), chips);
    EXPECT_EQ(a.hvmem.lpars.size(), partitions);
    EXPECT_EQ(a.virtprocinfo.lpars.size(), partitions);
    // These words belong to the warning about a cut system information record, so no such line may
    // appear for a machine that fits.
    EXPECT_EQ(linesWith(*agent, "fit in the"), 0u);
  }
}

TEST(SystemCommands, MachineBeyondTheLimitsGivesWholeRecordsAndOneLineEach) {
  TempRoot files;
  const auto path = files.path() / "huge.json";
  // 5 * 8 = 40 chips exceed the 32 that fit, 40 * 8 = 320 cores exceed 256, and 1100 partitions
  // exceed 1024. The node count is not cut and stays 5.
  writeFile(path, R"({"generation":"marloplus","seed":5,
    "topology":{"nodes":5,"chipsPerNode":8,"coresPerChip":8},
    "partitionTemplate":{"count":1100,"entitlementMin":0.05,"entitlementMax":0.1,"memoryLmbsMin":8,"memoryLmbsMax":16}})");
  auto agent = startAgent(path.string());
  ASSERT_TRUE(agent->serving());
  auto connection = loggedIn(*agent);
  // The second round repeats the same overflowing queries, which is what gives the counts of 1
  // below their meaning: a warning per request would make them 2.
  for (int round = 0; round < 2; ++round) {
    const Answers a = askAll(*connection);  // the decoders check every length and count
    EXPECT_EQ(a.sysinfo.nchips, 32u);
    EXPECT_EQ(a.sysinfo.ncores, 256u);
    EXPECT_EQ(a.sysinfo.nnodes, 5u);
    // The last entry shows which part survives the cut: chips count from 0, so the first 32 end at
    // 31, while the partitions kept end at number 1024.
    EXPECT_EQ(a.sysinfo.chips.back().physicalId, 31u);
    EXPECT_EQ(a.hvmem.domains.size(), 32u);
    EXPECT_EQ(a.hvmem.lpars.size(), 1024u);
    EXPECT_EQ(a.hvmem.lpars.back().lparId, 1024u);
    EXPECT_EQ(a.virtprocinfo.lpars.size(), 1024u);
  }
  EXPECT_EQ(linesWith(*agent, "Warning - fillSysInfo- The machine has 40 chips and 320 cores; only the first 32 chips "
                              "and 256 cores fit in the system information record. [pd_topo:"),
            1u);
  EXPECT_EQ(linesWith(*agent, "Warning - get_hvmem- The hypervisor reports 40 affinity domains and 1100 partitions;"),
            1u);
  EXPECT_EQ(linesWith(*agent, "Warning - get_virtprocinfo- The hypervisor reports 1100 partitions"), 1u);
}

TEST(SystemCommands, MorvekQueryPrintsTheRecords) {
  auto agent = startAgent(Agent::machine("quenby-small"));
  ASSERT_TRUE(agent->serving());
  // Runs the command-line client to its end and returns what it printed. The password travels in
  // the environment, not among the arguments; the working directory is the agent's root.
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {program("morvek-query"), "--host", "127.0.0.1", "--port", agent->port(),
                                     "--user", kDemoUser};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(argv, childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}),
                                       agent->root().path());
    EXPECT_EQ(p->wait(30s), 0);
    return p->stdoutText();
  };
  const std::string table = run({"sysinfo", "hvmem", "virtprocinfo"});
  // Spaces and line ends are part of the expected text, so a change of column width in the table
  // output fails here.
  for (const char* expected : {"System information\n", "  chips                  4\n", "  cores                  32\n",
                               "  links gx mc phb\n", "      2  0  4   3\n", "Affinity domains\n",
                               "Partition placement\n",
                               "Virtual processors\n", " Dedicated "}) {
    EXPECT_NE(table.find(expected), std::string::npos) << expected << "\n" << table;
  }
  const auto json = nlohmann::json::parse(run({"--json", "sysinfo", "hvmem", "virtprocinfo"}));
  const auto& results = json["results"];
  // Must stop the test on a mismatch: indexing a const JSON array past its end is undefined
  // behaviour. The results follow the order of the arguments.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["command"], 22);
  EXPECT_EQ(results[0]["record"]["chipCount"], 4);
  EXPECT_EQ(results[0]["record"]["cores"].size(), 32u);
  // A fixed part of 68 bytes, 112 for each of 4 chips and 92 for each of 32 cores: 68 + 448 + 2944
  // = 3460.
  EXPECT_EQ(results[0]["record"]["length"], 68 + 4 * 112 + 32 * 92);
  EXPECT_EQ(results[1]["record"]["domainCount"], 4);
  EXPECT_EQ(results[2]["command"], 31);
  EXPECT_GT(results[2]["record"]["lparCount"].get<int>(), 0);
}

// A partition that may not read the machine's topology answers command 22
// with rc -1 and one warning; the agent and the session go on.
TEST(SystemCommands, ARefusedTopologyAnswersTheRequestAndTheAgentGoesOn) {
  TempRoot files;
  const auto machine = files.path() / "machine.json";
  auto preset = machineFile(Agent::machine("marloplus-small"));
  preset["allowedPerfData"] = false;
  writeFile(machine, preset.dump());
  // Another host is the system-level agent: this one runs in partition mode.
  ServiceAgent agent("Listen 127.0.0.1 %PORT%\nSystemLevelAgent 127.0.0.9 1\n", {},
                     {{"OMBRIX_SIM_MACHINE", machine.string()}});
  ASSERT_TRUE(agent.serving());
  ASSERT_TRUE(agent.logHas("running in partition server mode"));
  auto c = loggedIn(agent);
  // Asking twice shows that the session survives the first refusal and that the warning is logged
  // once, not per request.
  for (int i = 0; i < 2; ++i) {
    std::int32_t rc = 0;
    client::SysInfo info;
    std::string error;
    ASSERT_EQ(client::querySysInfo(*c, rc, info, error), 0) << error;
    EXPECT_EQ(rc, kRcUnknownOrMalformed);
  }
  EXPECT_EQ(c->keepalive(), 0) << c->error();
  EXPECT_EQ(linesWith(agent, "Warning - morvek- Error retrieving system topology, rc="), 1u);
  // A wait of 0 ms only polls; no exit status means that the process is still running.
  EXPECT_FALSE(agent.agent().process().wait(0ms).has_value());
}

// A client that asks for command 22 again and again and reads nothing holds
// its own session up, nobody else's.
TEST(SystemCommands, AClientThatReadsNothingHoldsUpNoOtherClient) {
  auto agent = startAgent(Agent::machine("quenby-large"));
  ASSERT_TRUE(agent->serving());
  auto stalled = loggedIn(*agent);
  // The request is a bare header, so its length is the header's own size.
  MorvekHeader request{};
  request.length.store(sizeof request);
  request.command.store(kCmdSysInfo);
  // Far more answers than the two sockets' buffers hold.
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(stalled->sendAll(&request, sizeof request), 0) << stalled->error();
  // Gives the unread answers time to pile up before the second client arrives. With 256 cores a
  // record exceeds 256 * 92 = 23552 bytes, so 1500 of them come to over 35 MB.
  std::this_thread::sleep_for(1s);

  auto other = agent->connect();
  std::int32_t rc = 99;
  ASSERT_EQ(other->login(kDemoUser, kDemoPassword, rc), 0) << other->error();
  client::SysInfo info;
  std::string error;
  ASSERT_EQ(client::querySysInfo(*other, rc, info, error), 0) << error;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(info.cores.size(), 256u);
}

}  // namespace
}  // namespace ombrix::test
