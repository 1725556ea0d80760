// The partition commands of a partition-mode agent in the root that
// ombrix-sim mkroot lays out for its partition: configuration, processor
// time, this machine's disks and Ethernet interfaces, counter groups counted
// by the kernel and by the real perf, groups added by clients, counters in
// use, commands missing for a while, nothing run or asked before a partition
// client logs in, and morvek-query's view.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "client/decode_partition.h"
#include "common/paths.h"
#include "tests/integration/service_harness.h"

namespace ombrix::test {
namespace {

using client::Connection;

constexpr std::uint32_t kPartitionClient = 1;

// Partition 2 runs at half its entitlement of one processor, capped, and is
// not authorised for system-wide data.
constexpr const char* kMachine =
    R"({"generation":"marloplus","seed":9,"allowedPerfData":false,
        "topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
        "partitions":[{"id":1,"mode":"dedicated","entitlement":2},
                      {"id":2,"entitlement":1.0,"share":0.5,"capped":true,"virtualProcessors":2},
                      {"id":3,"entitlement":0.5,"virtualProcessors":1}]})";

const std::string kPartitionConfig =
    "Listen 127.0.0.1 %PORT%\nSampleInterval 1\nSystemLevelAgent cec.example\nClientAuthentication partition\n";

// A partition-mode agent of partition 2, its commands behind the fixtures'
// stand-ins that note every run; `statements` adds to its configuration, and
// a command is missing while a file of its name is in missingPath().
class PartitionAgent {
 public:
  explicit PartitionAgent(std::vector<std::string> args = {}, const std::string& statements = "") {
    writeFile(machinePath(), kMachine);
    std::filesystem::create_directory(missingPath());
    agent_ =
        std::make_unique<ServiceAgent>(kPartitionConfig + statements, std::move(args),
                                       std::map<std::string, std::string>{
                                           {"OMBRIX_SIM_MACHINE", machinePath().string()},
                                           {"OMBRIX_SIM_CALLS", (files_.path() / "calls").string()},
                                           {"OMBRIX_TEST_RUNS", runsPath()},
                                           {"OMBRIX_TEST_PERF_BUSY", busyPath()},
                                           {"OMBRIX_TEST_MISSING", missingPath().string()},
                                           {"PATH", std::string(OMBRIX_FIXTURE_DIR) + "/bin:" + std::getenv("PATH")},
                                       },
                                       2);
  }

  ServiceAgent& agent() { return *agent_; }
  std::filesystem::path machinePath() const { return files_.path() / "machine.json"; }
  std::string runsPath() const { return (files_.path() / "runs").string(); }
  std::string busyPath() const { return (files_.path() / "busy").string(); }
  std::filesystem::path missingPath() const { return files_.path() / "missing"; }
  std::string runs() const { return readFile(runsPath()); }
  // How often the command ran (or was tried while it was missing).
  std::size_t runsOf(const std::string& command) const {
    std::size_t n = 0;
    std::istringstream lines(runs());
    for (std::string line; std::getline(lines, line);) n += line.starts_with(command + " ") ? 1 : 0;
    return n;
  }
  std::uint64_t calls() const { return std::strtoull(readFile(files_.path() / "calls").c_str(), nullptr, 10); }
  std::unique_ptr<Connection> logIn() const { return agent_->logIn(kPartitionClient); }

 private:
  TempRoot files_;
  std::unique_ptr<ServiceAgent> agent_;
};

// Asks until the answer is accepted (or the time is up); the rc of the last
// answer.
template <typename Record>
std::int32_t waitFor(Connection& c, Record& record, int (*ask)(Connection&, std::int32_t&, Record&, std::string&),
                     const std::function<bool(std::int32_t, const Record&)>& accept,
                     std::chrono::milliseconds timeout = 30s) {
  std::int32_t rc = 0;
  waitUntil(
      [&] {
        std::string error;
        if (ask(c, rc, record, error) != 0) {
          ADD_FAILURE() << error;
          return true;
        }
        return accept(rc, record);
      },
      timeout);
  return rc;
}

// The rc of a partition command's answer.
std::int32_t answerOf(Connection& c, std::uint32_t command) {
  std::int32_t rc = 0;
  std::vector<unsigned char> record;
  EXPECT_EQ(c.requestRecord(command, rc, record), 0) << c.error();
  return rc;
}

// This machine's Ethernet interfaces that are up: the ones the agent serves.
std::set<std::string> ethernetInterfacesUp() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename();
    const unsigned long flags = std::strtoul(readFile(entry.path() / "flags").c_str(), nullptr, 16);
    if (std::stoi(readFile(entry.path() / "type")) == 1 && (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0) {
      names.insert(name);
    }
  }
  return names;
}

std::string shortHostName() {
  char host[64] = {};
  ::gethostname(host, sizeof host);
  return std::string(host).substr(0, std::min<std::size_t>(std::strcspn(host, "."), 31));
}

TEST(PartitionAgent, NothingRunsBeforeAPartitionClientThenItsOwnPartitionsFigures) {
  PartitionAgent p({"-debug", "base"}, "PartitionData commands\n");
  ASSERT_TRUE(p.agent().serving());
  ASSERT_TRUE(p.agent().agent().waitForTrace("thread_vmstat"));
  EXPECT_TRUE(p.agent().logHas("running in partition server mode."));
  const std::uint64_t atStart = p.calls();
  // A client of system-wide data is no partition client.
  auto system = p.agent().logIn(0);
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(p.calls(), atStart);
  EXPECT_EQ(p.runs(), "");

  auto c = p.logIn();
  client::LparStat lpar;
  std::int32_t rc = 1;
  std::string error;
  ASSERT_EQ(client::queryLparStat(*c, rc, lpar, error), 0) << error;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lpar.length, 160u);
  EXPECT_EQ(lpar.partName, shortHostName());
  EXPECT_EQ(lpar.partNum, 2u);
  EXPECT_EQ(lpar.flags, kLparShared | kLparCapped);
  EXPECT_EQ(lpar.entCap, 100u);
  EXPECT_NE(lpar.timestamp, 0u);

  client::VmStat vm;
  ASSERT_EQ(client::queryVmStat(*c, rc, vm, error), 0) << error;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vm.length, 0u);  // no sample yet: zeros
  EXPECT_EQ(waitFor<client::VmStat>(*c, vm, client::queryVmStat,
                                    [](std::int32_t rc, const client::VmStat& v) { return rc == 0 && v.length == 48; }),
            0);
  // Shares of the time between the agent's readings, which its load
  // stretches: the partition runs capped, within its entitlement.
  ASSERT_GT(vm.entitled, 0.0F);
  EXPECT_GT(vm.capped / vm.entitled, 0.15F);
  EXPECT_LT(vm.capped / vm.entitled, 0.85F);
  EXPECT_EQ(vm.uncapped, 0.0F);
  EXPECT_GT(p.calls(), atStart);
  for (const char* command : {"iostat -d -k", "ifconfig", "ethtool", "perf stat -x : -e"}) {
    EXPECT_TRUE(waitUntil([&] { return p.runs().find(command) != std::string::npos; }, 20s)) << command;
  }
}

// By default the disks and interfaces come from the kernel: their commands
// never run.
TEST(PartitionAgent, TheKernelsFiguresRunNoCommandForDisksAndInterfaces) {
  PartitionAgent p;
  ASSERT_TRUE(p.agent().serving());
  auto c = p.logIn();
  client::IostatSample disks;
  ASSERT_EQ(waitFor<client::IostatSample>(*c, disks, client::queryIostat,
                                          [](std::int32_t rc, const client::IostatSample&) { return rc == 0; }),
            0);
  if (!ethernetInterfacesUp().empty()) {
    client::EntstatSample interfaces;
    EXPECT_EQ(waitFor<client::EntstatSample>(*c, interfaces, client::queryEntstat,
                                             [](std::int32_t rc, const client::EntstatSample&) { return rc == 0; }),
              0);
  }
  for (const char* command : {"iostat", "ifconfig", "ethtool"}) {
    EXPECT_EQ(p.runs().find(command), std::string::npos) << p.runs();
  }
  EXPECT_FALSE(p.agent().logHas("cannot be read from the kernel"));
}

TEST(PartitionAgent, ThisMachinesDisksWithRatesThatRiseWhileAFileIsWritten) {
  PartitionAgent p;
  ASSERT_TRUE(p.agent().serving());
  auto c = p.logIn();
  client::IostatSample disks;
  ASSERT_EQ(waitFor<client::IostatSample>(*c, disks, client::queryIostat,
                                          [](std::int32_t rc, const client::IostatSample&) { return rc == 0; }),
            0);
  ASSERT_FALSE(disks.disks.empty());
  for (const client::IostatDisk& d : disks.disks) {
    EXPECT_TRUE(std::filesystem::exists("/sys/class/block/" + d.name)) << d.name;
  }
  const auto total = [](const client::IostatSample& s) {
    float sum = 0;
    for (const client::IostatDisk& d : s.disks) sum += d.kbps;
    return sum;
  };
  // Direct writes reach the disk at once, whatever the page cache holds.
  const std::string target = (p.agent().root().path() / "written").string();
  Process writer(
      {"/bin/sh", "-c", "while :; do dd if=/dev/zero of=" + target + " bs=1M count=16 oflag=direct 2>/dev/null; done"},
      childEnvironment({}), p.agent().root().path());
  EXPECT_EQ(waitFor<client::IostatSample>(
                *c, disks, client::queryIostat,
                [&](std::int32_t rc, const client::IostatSample& s) { return rc == 0 && total(s) > 4000.0F; }),
            0);
  EXPECT_GT(total(disks), 4000.0F);
}

TEST(PartitionAgent, ThisMachinesEthernetInterfacesBothWays) {
  const std::set<std::string> expected = ethernetInterfacesUp();
  if (expected.empty()) GTEST_SKIP() << "this machine has no Ethernet interface up";
  for (const char* statements : {"", "PartitionData commands\n"}) {
    SCOPED_TRACE(statements);
    PartitionAgent p({}, statements);
    ASSERT_TRUE(p.agent().serving());
    auto c = p.logIn();
    client::EntstatSample sample;
    ASSERT_EQ(waitFor<client::EntstatSample>(*c, sample, client::queryEntstat,
                                             [](std::int32_t rc, const client::EntstatSample&) { return rc == 0; }),
              0);
    std::set<std::string> names;
    for (const client::EntstatInterface& i : sample.interfaces) names.insert(i.name);
    EXPECT_EQ(names, expected);
  }
}

TEST(PartitionAgent, CounterGroupsAndGroupsAddedByClients) {
  PartitionAgent p;
  ASSERT_TRUE(p.agent().serving());
  auto c = p.logIn();
  client::TcountSample groups;
  const auto groupCount = [&](std::size_t n) {
    return [n](std::int32_t rc, const client::TcountSample& s) { return rc == 0 && s.groups.size() == n; };
  };
  ASSERT_EQ(waitFor<client::TcountSample>(*c, groups, client::queryTcount, groupCount(13)), 0);
  EXPECT_EQ(groups.groups[0].name, "pm_dlatencies3");
  ASSERT_EQ(groups.groups[0].counters.size(), 6u);
  // The software events of the root's group file count real work.
  std::uint64_t counted = 0;
  for (const client::TcountGroup& g : groups.groups) {
    for (const client::TcountCounter& k : g.counters) counted += k.count;
  }
  EXPECT_GT(counted, 0u);

  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::setGroups(*c, {"pm_utilization", "pm_nosuch"}, rc, error), 0) << error;
  EXPECT_EQ(rc, 0xCF24);
  ASSERT_EQ(client::setGroups(*c, {"pm_utilization"}, rc, error), 0) << error;
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(client::setGroups(*c, {"pm_utilization"}, rc, error), 0) << error;
  EXPECT_EQ(rc, 0xCF20);
  ASSERT_EQ(waitFor<client::TcountSample>(*c, groups, client::queryTcount, groupCount(14), 60s), 0);
  EXPECT_EQ(groups.groups[13].name, "pm_utilization");
  // Nothing more was added: a later sample still has 14 groups.
  const std::uint64_t stamp = groups.timestamp;
  ASSERT_EQ(waitFor<client::TcountSample>(
                *c, groups, client::queryTcount,
                [&](std::int32_t rc, const client::TcountSample& s) { return rc == 0 && s.timestamp != stamp; }, 60s),
            0);
  EXPECT_EQ(groups.groups.size(), 14u);

  // Requests that do not hold what they say are refused, and nothing is read
  // past them: the session goes on.
  const struct {
    std::uint32_t length, count;
    std::string name;
  } malformed[] = {{8 + 32, 2, "pm_branch1"}, {8 + 32, 1, std::string(32, 'x')}};
  for (const auto& m : malformed) {
    std::vector<unsigned char> record(m.length, 0);
    storeBe<std::uint32_t>(record.data(), m.length);
    storeBe<std::uint32_t>(record.data() + 4, m.count);
    std::memcpy(record.data() + 8, m.name.data(), std::min<std::size_t>(m.name.size(), 32));
    MorvekHeader answer;
    ASSERT_EQ(c->request(kCmdPartSetGroups, 5, 0, record, answer), 0) << c->error();
    EXPECT_EQ(answer.rc.load(), kRcUnknownOrMalformed);
    EXPECT_EQ(answer.tag.load(), 5u);
  }
  EXPECT_EQ(c->keepalive(), 0);
}

TEST(PartitionAgent, CounterGroupsFromTheKernelStartNothing) {
  PartitionAgent p;
  ASSERT_TRUE(p.agent().serving());
  auto c = p.logIn();
  client::TcountSample groups;
  ASSERT_EQ(waitFor<client::TcountSample>(
                *c, groups, client::queryTcount,
                [](std::int32_t rc, const client::TcountSample& s) { return rc == 0 && s.groups.size() == 13; }),
            0);
  // Each group's window holds the agent's own sleep: a context switch.
  for (const client::TcountGroup& g : groups.groups) {
    std::uint64_t counted = 0;
    for (const client::TcountCounter& k : g.counters) counted += k.count;
    EXPECT_GT(counted, 0u) << g.name;
  }
  EXPECT_EQ(p.runs().find("perf"), std::string::npos) << p.runs();
  EXPECT_FALSE(p.agent().logHas("thread_tcount- The kernel does not count"));
}

TEST(PartitionAgent, CountersInUseAnswerRc31UntilTheyAreFree) {
  PartitionAgent p({}, "PartitionData commands\n");
  writeFile(p.busyPath(), "");
  ASSERT_TRUE(p.agent().serving());
  auto c = p.logIn();
  client::TcountSample groups;
  EXPECT_EQ(waitFor<client::TcountSample>(*c, groups, client::queryTcount,
                                          [](std::int32_t rc, const client::TcountSample&) { return rc != -30; }),
            kRcCountersInUse);
  EXPECT_TRUE(p.agent().logHas("Warning - thread_tcount- Counters are in use... trying again later."));
  std::filesystem::remove(p.busyPath());
  EXPECT_EQ(waitFor<client::TcountSample>(*c, groups, client::queryTcount,
                                          [](std::int32_t rc, const client::TcountSample&) { return rc == 0; }),
            0);
  EXPECT_EQ(groups.groups.size(), 13u);
}

// A command missing when the first partition client logs in (the agent set
// to run the commands): the agent says
// so once, answers "no data" for what depends on it and tries again on every
// pass, goes on serving the rest, and serves the command's figures once it
// is back.
TEST(PartitionAgent, AMissingCommandIsSaidOnceAndTriedAgainUntilItIsBack) {
  const struct {
    const char* command;
    std::uint32_t code;  // the command that depends on it
    const char* warning;
  } cases[] = {
      {"iostat", kCmdPartIostat,
       "Warning - morvek- Error creating the IOSTAT polling object. rc=000000000000CA24 msg=."},
      {"ifconfig", kCmdPartEntstat,
       "Warning - morvek- Error creating the ENTSTAT  polling object. rc=0000000000007F00 msg=."},
      {"ethtool", kCmdPartEntstat,
       "Warning - morvek- Error creating the ENTSTAT  polling object. rc=0000000000007F00 msg=."},
      {"perf", kCmdPartTcount,
       "Warning - thread_tcount- Error during performance counter polling. rc=[000000000000CF24] message=."},
  };
  const bool ethernet = !ethernetInterfacesUp().empty();
  for (const auto& m : cases) {
    SCOPED_TRACE(m.command);
    if (m.code == kCmdPartEntstat && !ethernet) continue;  // nothing to serve even with the command
    PartitionAgent p({}, "PartitionData commands\n");
    writeFile(p.missingPath() / m.command, "");
    ASSERT_TRUE(p.agent().serving());
    auto c = p.logIn();
    ASSERT_TRUE(waitUntil([&] { return p.runsOf(m.command) >= 3; }, 30s));
    EXPECT_EQ(answerOf(*c, m.code), kRcNoDataYet);
    EXPECT_EQ(answerOf(*c, kCmdPartLparStat), 0);
    EXPECT_FALSE(p.agent().agent().process().wait(0ms).has_value());
    const auto logLines = p.agent().root().logLines();
    EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                            [&](const std::string& line) { return line.find(m.warning) != std::string::npos; }),
              1)
        << readFile(p.agent().root().at(kMessageLogPath));

    std::filesystem::remove(p.missingPath() / m.command);
    EXPECT_TRUE(waitUntil([&] { return answerOf(*c, m.code) == 0; }, 30s));
  }
}

TEST(PartitionAgent, ASystemWideAgentServesItsPartitionsConfiguration) {
  ServiceAgent agent("Listen 127.0.0.1 %PORT%\n", {}, {}, 1);
  ASSERT_TRUE(agent.serving());
  EXPECT_TRUE(agent.logHas("running in system-wide server mode."));
  auto c = agent.logIn();
  client::LparStat lpar;
  std::int32_t rc = 1;
  std::string error;
  ASSERT_EQ(client::queryLparStat(*c, rc, lpar, error), 0) << error;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lpar.partNum, 1u);
  EXPECT_EQ(lpar.partName, shortHostName());
}

TEST(PartitionAgent, MorvekQueryShowsThePartitionRecords) {
  PartitionAgent p;
  ASSERT_TRUE(p.agent().serving());
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        program("morvek-query"), "--host", "127.0.0.1", "--port", p.agent().port(), "--user", kDemoUser,
        "--client-type",         "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto q = std::make_unique<Process>(argv, childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}),
                                       p.agent().root().path());
    EXPECT_TRUE(q->wait(60s).has_value());
    EXPECT_EQ(q->wait(0ms), 0) << q->stderrText();
    return q;
  };
  // Wait for every sample through one connection of the tests' own.
  auto c = p.logIn();
  client::TcountSample groups;
  ASSERT_EQ(waitFor<client::TcountSample>(*c, groups, client::queryTcount,
                                          [](std::int32_t rc, const client::TcountSample&) { return rc == 0; }),
            0);
  client::IostatSample disks;
  ASSERT_EQ(waitFor<client::IostatSample>(*c, disks, client::queryIostat,
                                          [](std::int32_t rc, const client::IostatSample&) { return rc == 0; }),
            0);

  auto json = run({"--json", "lparstat", "vmstat", "iostat", "tcount", "setgroups", "pm_branch1"});
  const auto out = nlohmann::json::parse(json->stdoutText());
  const auto& results = out["results"];
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["command"], 202);
  EXPECT_EQ(results[0]["lparstat"]["partNum"], 2);
  EXPECT_EQ(results[0]["lparstat"]["processors"], "shared");
  EXPECT_EQ(results[0]["lparstat"]["capping"], "capped");
  EXPECT_EQ(results[1]["command"], 206);
  EXPECT_EQ(results[1]["vmstat"]["length"], 48);
  EXPECT_EQ(results[2]["iostat"]["diskCount"], disks.disks.size());
  EXPECT_EQ(results[3]["tcount"]["groupCount"], 13);
  EXPECT_EQ(results[3]["tcount"]["groups"][0]["counters"].size(), 6u);
  EXPECT_EQ(results[4]["command"], 207);
  EXPECT_EQ(results[4]["rc"], 0);

  auto table = run({"lparstat", "vmstat", "iostat", "entstat", "tcount"});
  const std::string text = table->stdoutText();
  for (const char* expected : {"Partition configuration at ", "  partition number       2\n", "Processor time at ",
                               "Disks: ", "Ethernet bytes of the last period: ", "Counter groups: 13 at ",
                               " pm_dlatencies3 "}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // A group measured already is a refusal, with its reason.
  Process again({program("morvek-query"), "--host", "127.0.0.1", "--port", p.agent().port(), "--user", kDemoUser,
                 "--client-type", "1", "setgroups", "pm_branch1"},
                childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}), p.agent().root().path());
  EXPECT_EQ(again.wait(60s), 7);
  EXPECT_EQ(again.stdoutText(), "Set groups: a group is measured already, or there would be too many (rc 53024)\n");
}

}  // namespace
}  // namespace ombrix::test
