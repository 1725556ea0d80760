// The registry between hosts of their own: a system-level agent and
// partition agents, each in its own network namespace with its own host
// name and /etc/hosts (scripts/cluster.sh), and the faults between them:
// agents killed and restarted, a link cut and restored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/integration/cluster_harness.h"

namespace ombrix::test {
namespace {

constexpr int kPartitions = 3;

// The list's entries by partition id.
std::map<std::uint32_t, nlohmann::json> byId(const nlohmann::json& partitions) {
  std::map<std::uint32_t, nlohmann::json> entries;
  for (const auto& e : partitions) entries[e["partitionId"].get<std::uint32_t>()] = e;
  return entries;
}

std::set<std::uint32_t> idsOf(const nlohmann::json& partitions) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, entry] : byId(partitions)) ids.insert(id);
  return ids;
}

// Whether a namespace of the prefix is still there.
bool namespacesLeft(const std::string& prefix) {
  TempRoot out;
  Process list({systemProgram("ip"), "netns", "list"}, childEnvironment({}), out.path());
  EXPECT_EQ(list.wait(30s), 0);
  return list.stdoutText().find(prefix + "-") != std::string::npos;
}

bool etcNetnsLeft(const std::string& prefix) {
  for (const auto& entry :
       std::filesystem::directory_iterator("/etc/netns", std::filesystem::directory_options::skip_permission_denied)) {
    if (entry.path().filename().string().starts_with(prefix + "-")) return true;
  }
  return false;
}

class ClusterBase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = Cluster::unavailable(); !why.empty()) {
      GTEST_SKIP() << "needs network namespaces of its own, which this machine cannot make: " << why;
    }
  }
  void start(bool ipv6 = false) {
    cluster_ = std::make_unique<Cluster>(kPartitions, ipv6);
    ASSERT_TRUE(cluster_->started());
    ASSERT_EQ(cluster_->hosts().size(), static_cast<std::size_t>(kPartitions + 1));
  }
  std::vector<ClusterHost> partitions() const { return {cluster_->hosts().begin() + 1, cluster_->hosts().end()}; }
  std::set<std::uint32_t> allIds() const {
    std::set<std::uint32_t> ids;
    for (const auto& h : cluster_->hosts()) ids.insert(h.partition());
    return ids;
  }
  // A key logon at `at` from the host `from`, with the key that the list
  // names; the partition's address it went to.
  void expectKeyLogon(const ClusterHost& from, const ClusterHost& at) const {
    auto answer = cluster_->via(from, at);
    ASSERT_EQ(answer["status"], 0) << answer.dump();
    EXPECT_EQ(answer["login"]["rc"], 0);
    EXPECT_EQ(answer["via"]["address"], at.address);
    EXPECT_EQ(answer["via"]["hostName"], at.hostName());
    EXPECT_EQ(answer["results"][0]["info"]["type"], 1);
  }

  std::unique_ptr<Cluster> cluster_;
};

class ClusterRegistry : public ClusterBase, public ::testing::WithParamInterface<bool> {};

// Every partition registers from its own host with its own address and host
// name, over IPv4 or IPv6; clients anywhere log in at a partition with the
// key from the list; stopping the machine leaves nothing behind.
TEST_P(ClusterRegistry, EveryPartitionRegistersFromItsOwnHost) {
  const bool ipv6 = GetParam();
  start(ipv6);
  const std::string range = ipv6 ? "2001:2::" : "198.18.";
  for (const auto& h : cluster_->hosts()) {
    SCOPED_TRACE(h.name);
    EXPECT_TRUE(h.address.starts_with(range)) << h.address;
    // The agent listens on its host's own address.
    std::string sockets;
    ASSERT_EQ(cluster_->in(h, {"ss", "-Htln"}, &sockets), 0);
    const std::string listener = (ipv6 ? "[" + h.address + "]" : h.address) + ":" + h.port;
    EXPECT_NE(sockets.find(listener), std::string::npos) << sockets;
  }
  for (const auto& p : partitions()) {
    EXPECT_EQ(cluster_->logCount(p.name, p.hostName() + " - running in partition server mode."), 1u);
    EXPECT_EQ(cluster_->logCount(p.name, cluster_->registered(p)), 1u);
  }

  const auto listed = cluster_->list(cluster_->sys());
  ASSERT_EQ(idsOf(listed), allIds());
  auto entries = byId(listed);
  for (const auto& h : cluster_->hosts()) {
    SCOPED_TRACE(h.name);
    auto& e = entries.at(h.partition());
    EXPECT_EQ(e["hostName"], h.hostName());
    EXPECT_EQ(e["address"], h.address);
    EXPECT_EQ(e["type"], h.name == "sys" ? 0 : 1);
  }
  // Each partition from the next partition's host, through the
  // system-level agent named by its host name.
  const auto lpars = partitions();
  for (std::size_t i = 0; i < lpars.size(); ++i) {
    SCOPED_TRACE(lpars[i].name);
    expectKeyLogon(lpars[(i + 1) % lpars.size()], lpars[i]);
  }

  const std::string prefix = cluster_->prefix();
  ASSERT_FALSE(prefix.empty());
  EXPECT_TRUE(namespacesLeft(prefix));
  ASSERT_TRUE(cluster_->stop());
  EXPECT_FALSE(namespacesLeft(prefix));
  EXPECT_FALSE(etcNetnsLeft(prefix));
  EXPECT_FALSE(std::filesystem::exists(cluster_->dir() + "/root"));
  // Stopping again finds nothing to do.
  EXPECT_TRUE(cluster_->stop());
}

INSTANTIATE_TEST_SUITE_P(Families, ClusterRegistry, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

using ClusterFaults = ClusterBase;

// A machine the tool cannot lay out (more partitions than the machine has)
// leaves no namespace, no /etc/netns entry and no agent behind.
TEST_F(ClusterFaults, AFailedStartLeavesNothingBehind) {
  Cluster cluster(6, false);
  EXPECT_FALSE(cluster.started());
  const std::string prefix = cluster.prefix();
  ASSERT_FALSE(prefix.empty());
  EXPECT_FALSE(namespacesLeft(prefix));
  EXPECT_FALSE(etcNetnsLeft(prefix));
  EXPECT_FALSE(std::filesystem::exists(cluster.dir() + "/cluster.env"));
}

// The system-level agent killed outright and started again: every partition
// agent sees its connection end and registers again at its next attempt,
// 30 s later.
TEST_F(ClusterFaults, EveryPartitionIsBackWithinAMinuteOfTheSystemLevelAgentsRestart) {
  start();
  ASSERT_TRUE(cluster_->kill("sys"));
  ASSERT_TRUE(cluster_->restart("sys"));
  for (const auto& p : partitions()) {
    EXPECT_TRUE(cluster_->logged(p.name, cluster_->registered(p), 2, 60s)) << p.name << "\n" << cluster_->log(p.name);
  }
  const auto listed = cluster_->list(cluster_->sys());
  ASSERT_EQ(idsOf(listed), allIds());
  auto entries = byId(listed);
  for (const auto& p : partitions()) EXPECT_EQ(entries.at(p.partition())["address"], p.address);
  expectKeyLogon(cluster_->sys(), partitions().back());
}

// A partition agent killed outright and started again registers at once
// and replaces its own entry, with its new key, and no warning.
TEST_F(ClusterFaults, ARestartedPartitionAgentReplacesItsOwnEntry) {
  start();
  const ClusterHost lpar = partitions()[1];
  auto before = byId(cluster_->list(cluster_->sys())).at(lpar.partition());
  ASSERT_TRUE(cluster_->kill(lpar.name));
  ASSERT_TRUE(cluster_->restart(lpar.name));
  ASSERT_TRUE(cluster_->logged(lpar.name, cluster_->registered(lpar), 2, 60s)) << cluster_->log(lpar.name);

  auto partitionsNow = cluster_->list(cluster_->sys());
  EXPECT_EQ(partitionsNow.size(), allIds().size());
  auto after = byId(partitionsNow).at(lpar.partition());
  EXPECT_EQ(after["hostName"], before["hostName"]);
  EXPECT_EQ(after["address"], before["address"]);
  EXPECT_NE(after["key"], before["key"]);
  expectKeyLogon(cluster_->sys(), lpar);
  EXPECT_EQ(cluster_->logCount("sys", "morvek- Adding partition id"), 0u) << cluster_->log("sys");
}

// The established connections at the system-level agent's port from an
// address.
std::size_t connectionsFrom(const Cluster& cluster, const ClusterHost& from) {
  std::string sockets;
  EXPECT_EQ(cluster.in(cluster.sys(), {"ss", "-Htn", "state", "established", "( sport = :" + cluster.sys().port + " )"},
                       &sockets),
            0);
  std::size_t n = 0;
  for (auto at = sockets.find(" " + from.address + ":"); at != std::string::npos;
       at = sockets.find(" " + from.address + ":", at + 1)) {
    ++n;
  }
  return n;
}

// Whether a TCP connection from `from` to the agent of `to` is made within
// `bound`.
bool reaches(const Cluster& cluster, const ClusterHost& from, const ClusterHost& to, int bound) {
  const auto status = cluster.in(
      from, {"timeout", std::to_string(bound), "bash", "-c", "exec 3<>/dev/tcp/" + to.address + "/" + to.port}, nullptr,
      nullptr, std::chrono::seconds(bound + 30));
  return status == 0;
}

// A partition host cut off and joined again. Its entry stays in the list
// throughout (entries have no time limit); once the link is back, the
// partition is registered over a live connection and clients log in there.
// The long cut (longer than one keepalive period) runs on demand only, with
// OMBRIX_CLUSTER_LONG_CUT=1, for it lasts about eight minutes: both sides
// then notice the dead connection, and the partition registers again within
// one keepalive period of the link's return.
TEST_F(ClusterFaults, APartitionHostCutOffKeepsItsEntryAndRegistersWhenItsLinkReturns) {
  const bool longCut = std::getenv("OMBRIX_CLUSTER_LONG_CUT") != nullptr;
  start();
  const ClusterHost lpar = partitions()[0];
  auto before = byId(cluster_->list(cluster_->sys())).at(lpar.partition());
  ASSERT_EQ(connectionsFrom(*cluster_, lpar), 1u);

  ASSERT_TRUE(cluster_->link(lpar.name, false));
  // Nothing gets through while the link is down, however long one waits.
  EXPECT_FALSE(reaches(*cluster_, cluster_->sys(), lpar, 3));
  const auto cut = std::chrono::steady_clock::now();
  const auto cutFor = longCut ? std::chrono::seconds(300) : std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() - cut < cutFor) {
    auto entries = byId(cluster_->list(cluster_->sys()));
    ASSERT_TRUE(entries.contains(lpar.partition()));
    EXPECT_EQ(entries.at(lpar.partition())["key"], before["key"]);
    std::this_thread::sleep_for(longCut ? 10s : 1s);
  }
  ASSERT_TRUE(cluster_->link(lpar.name, true));

  EXPECT_TRUE(waitUntil([&] { return reaches(*cluster_, cluster_->sys(), lpar, 5); }, 60s));
  if (longCut) {
    EXPECT_TRUE(cluster_->logged(lpar.name, cluster_->registered(lpar), 2, 180s)) << cluster_->log(lpar.name);
  }
  // One live registration connection, the dead one dropped.
  EXPECT_TRUE(waitUntil([&] { return connectionsFrom(*cluster_, lpar) == 1; }, 180s));
  auto entries = byId(cluster_->list(cluster_->sys()));
  ASSERT_TRUE(entries.contains(lpar.partition()));
  EXPECT_EQ(entries.at(lpar.partition())["address"], lpar.address);
  expectKeyLogon(cluster_->sys(), lpar);
}

}  // namespace
}  // namespace ombrix::test
