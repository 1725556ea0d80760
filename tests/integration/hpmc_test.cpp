// The core counter sampler in the running agent on the three processor
// generations: the first publication, differences that follow from the
// machine, a core leaving while the agent runs, the 256-core machine, and
// morvek-query's view of command 23.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/decode_samplers.h"
#include "tests/integration/sampler_harness.h"

namespace ombrix::test {
namespace {

bool hasCores(const client::HpmcSample& s) { return !s.cores.empty(); }
bool counted(const client::HpmcSample& s) { return !s.cores.empty() && s.cores[0].instr != 0; }

TEST(CoreCounters, QuenbyPublishesZeroCoresFirstThenDifferencesAndFrequencies) {
  SamplerAgent s(R"({"generation":"quenby","seed":8,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":8,"share":0.6}],
    "coreOverrides":[{"hwProcId":33,"currentMHz":3500}]})");
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();
  client::HpmcSample sample;
  ASSERT_EQ(waitForSample<client::HpmcSample>(*c, sample, client::queryHpmc, hasCores), 0);
  ASSERT_EQ(sample.cores.size(), 8u);
  for (const client::HpmcCore& core : sample.cores) EXPECT_EQ(core.instr + core.tbTics + core.freq, 0u);

  ASSERT_EQ(waitForSample<client::HpmcSample>(*c, sample, client::queryHpmc, counted), 0);
  ASSERT_EQ(sample.cores.size(), 8u);
  EXPECT_EQ(sample.cores[5].coreid, 33u);
  EXPECT_EQ(sample.cores[5].freq, 3500u);
  for (const client::HpmcCore& core : sample.cores) {
    // At least one sampling period of a 512 MHz timebase (the load may
    // stretch it); the dedicated partition keeps its cores about 60 % busy,
    // user and kernel state most of it.
    EXPECT_GE(core.tbTics, 512'000'000u) << core.coreid;
    EXPECT_NEAR(client::hpmcBusyPercent(core), 57.0, 25.0) << core.coreid;
    EXPECT_LT(core.hpmc1, core.hpmc2) << core.coreid;
    EXPECT_GT(client::hpmcIpc(core), 0.5) << core.coreid;
  }
}

TEST(CoreCounters, OtherGenerationsPublishNoCoreFirstAndFollowACoreThatLeaves) {
  for (const char* generation : {"marlo", "marloplus"}) {
    SCOPED_TRACE(generation);
    const std::string machine = std::string(R"({"generation":")") + generation +
                                R"(","seed":8,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
      "partitions":[{"id":1,"entitlement":4,"virtualProcessors":8}],"cores":{"guarded":1)";
    SamplerAgent s(machine + "}}", {"-debug", "hpmc"});
    ASSERT_TRUE(s.agent().serving());
    auto c = s.logIn();
    // The first publication holds no core: clients still hear "no data".
    ASSERT_TRUE(s.agent().agent().waitForTrace("dump_hpmc0- timestamp="));
    client::HpmcSample sample;
    std::int32_t rc = 0;
    std::string error;
    ASSERT_EQ(client::queryHpmc(*c, rc, sample, error), 0) << error;
    EXPECT_EQ(rc, kRcNoDataYet);

    ASSERT_EQ(waitForSample<client::HpmcSample>(*c, sample, client::queryHpmc), 0);
    ASSERT_EQ(sample.cores.size(), 7u);  // the guarded core is left out
    EXPECT_EQ(sample.cores.back().coreid, 34u);
    EXPECT_GT(sample.cores[0].freq, 3000u);

    s.change(machine + R"(,"remove":[33]}})");
    EXPECT_TRUE(s.agent().agent().waitForTrace("debug- thread_hpmc- number of cores changed from 8 to 7.\n"));
    const auto six = [](const client::HpmcSample& h) { return h.cores.size() == 6; };
    EXPECT_EQ(waitForSample<client::HpmcSample>(*c, sample, client::queryHpmc, six), 0);
  }
}

TEST(CoreCounters, TheLargeQuenbyMachineIsServedWholeAndShownByMorvekQuery) {
  SamplerAgent s(preset("quenby-large"));
  ASSERT_TRUE(s.agent().serving());
  auto c = s.logIn();
  client::HpmcSample sample;
  ASSERT_EQ(waitForSample<client::HpmcSample>(*c, sample, client::queryHpmc, counted), 0);
  ASSERT_EQ(sample.cores.size(), 256u);
  for (std::size_t i = 1; i < sample.cores.size(); ++i) EXPECT_LT(sample.cores[i - 1].coreid, sample.cores[i].coreid);
  EXPECT_FALSE(s.agent().logHas("not recorded"));

  const std::vector<std::string> base = {program("morvek-query"), "--host", "127.0.0.1", "--port", s.agent().port(),
                                         "--user", kDemoUser};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), base.begin(), base.end());
    auto p = std::make_unique<Process>(args, childEnvironment({{"OMBRIX_PASSWORD", kDemoPassword}}),
                                       s.agent().root().path());
    EXPECT_TRUE(p->wait(30s).has_value());
    EXPECT_EQ(p->wait(0ms), 0) << p->stderrText();
    return p->stdoutText();
  };
  const std::string table = run({"hpmc"});
  EXPECT_NE(table.find("Core counters: 256 cores"), std::string::npos) << table;
  EXPECT_NE(table.find("busy%"), std::string::npos);
  const auto json = nlohmann::json::parse(run({"--json", "hpmc"}));
  const auto& record = json["results"][0];
  EXPECT_EQ(record["command"], 23);
  EXPECT_EQ(record["hpmc"]["ncores"], 256);
  EXPECT_EQ(record["hpmc"]["cores"][0].size(), 9u);  // coreid, busyPercent, ipc, freq and the five counters
}

}  // namespace
}  // namespace ombrix::test
