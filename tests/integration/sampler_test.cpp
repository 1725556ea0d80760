// The system-wide samplers in the running agent on simulated machines:
// idle without clients, the first sample one period after a login, numbers
// that follow from the machine, changes of the machine while the agent
// runs, the large machine, and morvek-query's view of the records.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/decode_samplers.h"
#include "tests/integration/sampler_harness.h"

namespace ombrix::test {
namespace {

using client::Connection;

// A machine whose partitions the tests can predict: 1 dedicated, 2 uncapped
// running beyond its entitlement, 3 capped at half of it.
std::string smallMachine(const std::string& extraPartitions = "", const std::string& extra = "") {
  return R"({"generation":"marloplus","seed":5,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "cores":{"notInstalled":1},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2,"share":0.5},
                  {"id":2,"entitlement":1.0,"share":1.4,"virtualProcessors":2},
                  {"id":3,"entitlement":1.0,"share":0.5,"capped":true,"virtualProcessors":2})" +
         extraPartitions + "]" + extra + "}";
}

TEST(Samplers, IdleWithoutClientsAndFirstSampleOnePeriodAfterLogin) {
  SamplerAgent s(smallMachine(), {"-debug", "base"});
  ASSERT_TRUE(s.agent().serving());
  // The bus sampler takes its first readings as it starts: wait for the end
  // of the samplers' start, a second after the last one.
  ASSERT_TRUE(s.agent().agent().waitForTrace("Background sampling threads started"));
  const std::uint64_t atStart = s.calls();
  // Two sampling periods without a client: not one call.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(s.calls(), atStart);

  // Taken before the login: the samplers cannot wake earlier, however
  // long the login's answer takes to come back.
  const auto loggingIn = std::chrono::steady_clock::now();
  auto c = s.logIn();
  client::EcappSample ecapp;
  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::queryEcapp(*c, rc, ecapp, error), 0) << error;
  EXPECT_EQ(rc, kRcNoDataYet);
  client::DpurrSample dpurr;
  ASSERT_EQ(client::queryDpurr(*c, rc, dpurr, error), 0) << error;
  EXPECT_EQ(rc, kRcNoDataYet);

  EXPECT_EQ(waitForSample(*c, ecapp, client::queryEcapp), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - loggingIn, 1s);
  EXPECT_GT(s.calls(), atStart);

  // The last client leaves: after the passes under way, calls stop and the
  // last sample stays.
  c.reset();
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t settled = s.calls();
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(s.calls(), settled);
  auto again = s.logIn();
  ASSERT_EQ(client::queryEcapp(*again, rc, ecapp, error), 0) << error;
  EXPECT_EQ(rc, 0);
}

TEST(Samplers, NumbersFollowFromTheMachine) {
  SamplerAgent s(smallMachine("", R"(,"interfaceVersion":8)"));
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();

  client::EcappSample ecapp;
  ASSERT_EQ(waitForSample(*c, ecapp, client::queryEcapp), 0);
  ASSERT_EQ(ecapp.partitions.size(), 3u);
  const auto& dedicated = ecapp.partitions[0];
  const auto& uncapped = ecapp.partitions[1];
  const auto& capped = ecapp.partitions[2];
  // Every share is of the time between the agent's two readings, which the
  // machine's load stretches; their ratios are the machine's alone.
  ASSERT_GT(uncapped.entitled, 0.0F);
  ASSERT_GT(capped.entitled, 0.0F);
  EXPECT_NEAR(dedicated.entitled / uncapped.entitled, 2.0, 1e-4);
  EXPECT_NEAR(capped.entitled / uncapped.entitled, 1.0, 1e-4);
  // Activity swings up to 30 % around the share of the entitlement.
  EXPECT_NEAR(capped.capped / capped.entitled, 0.5, 0.16);
  EXPECT_EQ(capped.uncapped, 0.0F);
  EXPECT_NEAR((uncapped.capped + uncapped.uncapped) / uncapped.entitled, 1.4, 0.45);
  EXPECT_GT(uncapped.uncapped, 0.0F);

  client::PartMetricsSample metrics;
  ASSERT_EQ(waitForSample(*c, metrics, client::queryPartMetrics), 0);
  ASSERT_EQ(metrics.partitions.size(), 3u);
  for (const auto& p : metrics.partitions) {
    EXPECT_EQ(p.interfaceVersion, 8u);
    EXPECT_GT(p.instructions, 0u);
    EXPECT_GT(p.homeProc, p.remote);
  }
  EXPECT_GT(metrics.partitions[2].tbEntitled, 0u);  // the capped one waits for entitlement

  client::DpurrSample dpurr;
  ASSERT_EQ(waitForSample(*c, dpurr, client::queryDpurr), 0);
  EXPECT_EQ(dpurr.cores.size(), 7u);  // 8 cores, one not installed
  EXPECT_GT(dpurr.tbdelta, 0u);
  // The dedicated partition's two cores each run at about half their time,
  // give or take the swings of their activity: a share of the agent's
  // elapsed time that its load would stretch, so their ratio is compared.
  ASSERT_GT(dpurr.cores[1].cycles, 0u);
  const double ratio = static_cast<double>(dpurr.cores[0].cycles) / static_cast<double>(dpurr.cores[1].cycles);
  EXPECT_GT(ratio, 0.35 / 0.65);
  EXPECT_LT(ratio, 0.65 / 0.35);
}

TEST(Samplers, BackwardsCountersAndAPartitionAddedWhileRunning) {
  // The second reading of partition times and of queueing times reads half
  // the counters.
  const std::string faults =
      R"(,"interfaceVersion":8,"faults":[{"kind":"backwards","request":32,"skip":1,"times":1},
         {"kind":"backwards","request":224,"skip":1,"times":1}])";
  SamplerAgent s(smallMachine("", faults), {"-debug", "ecapp"});
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();

  client::EcappSample ecapp;
  ASSERT_EQ(waitForSample(*c, ecapp, client::queryEcapp), 0);
  client::PartMetricsSample metrics;
  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::queryPartMetrics(*c, rc, metrics, error), 0) << error;
  // A counter that went backwards gives 0, never a wrapped difference (some
  // 1e12 percent). The backwards sample has nothing to send, so the sample
  // seen is the next one, measured from the reading before the backwards
  // one: never the fall again as growth (some 1e5 percent).
  for (const auto& p : ecapp.partitions) {
    EXPECT_LT(p.entitled, 1000.0F);
    EXPECT_LT(p.capped + p.uncapped, 1000.0F);
  }
  if (rc == 0 && metrics.partitions.at(1).homeProc == 0) {
    EXPECT_EQ(metrics.partitions.at(1).tbEntitled, 0u);
    EXPECT_GT(metrics.partitions.at(1).instructions, 0u);
  }

  // Partition 4 appears: one pass publishes nothing, the next one again.
  s.change(smallMachine(R"(,{"id":4,"entitlement":0.5,"virtualProcessors":1})", faults));
  const auto four = [](const client::EcappSample& e) { return e.partitions.size() == 4; };
  EXPECT_EQ(waitForSample<client::EcappSample>(*c, ecapp, client::queryEcapp, four), 0);
  EXPECT_EQ(ecapp.partitions.size(), 4u);
  EXPECT_TRUE(s.agent().agent().waitForTrace("debug- thread_ecapp- number of partitions changed from 3 to 4.\n"));
}

TEST(Samplers, TheLargeMachineIsServedCompletely) {
  SamplerAgent s(preset("marloplus-large"));
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();
  client::EcappSample ecapp;
  ASSERT_EQ(waitForSample(*c, ecapp, client::queryEcapp), 0);
  EXPECT_EQ(ecapp.partitions.size(), 1024u);
  EXPECT_EQ(ecapp.partitions.back().partitionId, 1024u);
  client::PartMetricsSample metrics;
  ASSERT_EQ(waitForSample(*c, metrics, client::queryPartMetrics), 0);
  EXPECT_EQ(metrics.partitions.size(), 1024u);
  client::DpurrSample dpurr;
  ASSERT_EQ(waitForSample(*c, dpurr, client::queryDpurr), 0);
  EXPECT_EQ(dpurr.cores.size(), 256u);
  EXPECT_FALSE(s.agent().logHas("LPAR id"));
}

TEST(Samplers, MorvekQueryWatchesTheRecords) {
  SamplerAgent s(smallMachine());
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();  // keeps the samplers going
  client::EcappSample ecapp;
  ASSERT_EQ(waitForSample(*c, ecapp, client::queryEcapp), 0);
  client::PartMetricsSample metrics;
  ASSERT_EQ(waitForSample(*c, metrics, client::queryPartMetrics), 0);
  client::BuzSample buz;
  ASSERT_EQ(waitForSample(*c, buz, client::queryBuz), 0);

  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {program("morvek-query"), "--host", "127.0.0.1", "--port", s.agent().port(),
                                     "--user", kDemoUser};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(argv, childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}),
                                       s.agent().root().path());
    EXPECT_TRUE(p->wait(30s).has_value());
    EXPECT_EQ(p->wait(0ms), 0) << p->stderrText();
    return p;
  };
  auto watched = run({"--json", "--watch", "1", "--count", "2", "ecapp", "dpurr", "partmetrics", "buz"});
  std::istringstream lines(watched->stdoutText());
  std::string line;
  int rounds = 0;
  while (std::getline(lines, line)) {
    const auto round = nlohmann::json::parse(line);
    EXPECT_EQ(round["round"], ++rounds);
    EXPECT_EQ(round["results"][0]["command"], 26);
    EXPECT_EQ(round["results"][0]["ecapp"]["partitionCount"], 3);
    EXPECT_EQ(round["results"][1]["dpurr"]["coreCount"], 7);
    EXPECT_EQ(round["results"][2]["partmetrics"]["partitions"][1]["partitionId"], 2);
    EXPECT_EQ(round["results"][3]["command"], 25);
    EXPECT_EQ(round["results"][3]["buz"]["chipCount"], 2);
    EXPECT_EQ(round["results"][3]["buz"]["chips"][1]["chipId"], 1);
    EXPECT_GT(round["results"][3]["buz"]["chips"][0]["memory"]["mc0"], 0);
  }
  EXPECT_EQ(rounds, 2);

  auto table = run({"ecapp", "dpurr", "partmetrics", "buz"});
  EXPECT_NE(table->stdoutText().find("Entitled capacity (% of the time): 3 partitions"), std::string::npos);
  EXPECT_NE(table->stdoutText().find("Dedicated processor cycles: 7 cores"), std::string::npos);
  EXPECT_NE(table->stdoutText().find("Partition metrics (one interval): 3 partitions"), std::string::npos);
  EXPECT_NE(table->stdoutText().find("Bus utilisation: 2 chips"), std::string::npos);
  EXPECT_NE(table->stdoutText().find("  chip   A   B   C   W   X   Y   Z   MC0 MC1\n"), std::string::npos)
      << table->stdoutText();
  EXPECT_NE(table->stdoutText().find("  chip  in0  MB/s  in1  MB/s out0  MB/s out1  MB/s\n"), std::string::npos)
      << table->stdoutText();
}

}  // namespace
}  // namespace ombrix::test
