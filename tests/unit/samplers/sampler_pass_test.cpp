// Sampling passes against the simulated machine: priming, publication,
// readings that stop lining up, counters that go backwards, the requests
// each interface version makes, and the choice of samplers at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/samplers/sampler_start.h"
#include "agent/core/settings.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/samplers.h"
#include "tests/unit/hv/hv_test_util.h"

namespace ombrix::test {
namespace {

// A machine of 3 partitions whose numbers the tests can predict: partition
// 2 is uncapped and runs beyond its entitlement, partition 3 is capped.
std::string machine(const std::string& extraPartitions = "", const std::string& extra = "") {
  return R"({"generation":"marloplus","seed":11,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2,"share":0.5},
                  {"id":2,"entitlement":1.0,"share":1.4,"virtualProcessors":2},
                  {"id":3,"entitlement":0.5,"share":0.5,"capped":true,"virtualProcessors":1})" +
         extraPartitions + "]" + extra + "}";
}

class SamplerPassTest : public HvTest {
 protected:
  void SetUp() override {
    HvTest::SetUp();
    ASSERT_TRUE(allocateSampleStore());
  }
  void TearDown() override {
    freeSampleStore();
    HvTest::TearDown();
  }

  // Lets the machine's counters move on between two passes.
  static void shortPause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

  template <typename R>
  static const R& store(const SampleKind& kind) {
    return *reinterpret_cast<const R*>(*kind.store);
  }
};

TEST_F(SamplerPassTest, FirstPassPrimesAndTheSecondPublishes) {
  use(machine());
  EcappSampler sampler;
  WorkRecord work(kEcappSize);
  // The first reading is held up inside its call, as a busy machine may
  // hold it up: the shares of the time between the readings stretch.
  deviceHooks().fake = [](KEXCMD& cmd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sim::simExecute(cmd);
  };
  EXPECT_FALSE(sampler.pass(work.get()));
  deviceHooks().fake = nullptr;
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(store<S_ECAPP>(kEcappKind).head.count.load(), 0u);
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(calls(), 2u);
  const S_ECAPP& s = store<S_ECAPP>(kEcappKind);
  ASSERT_EQ(s.head.count.load(), 3u);
  EXPECT_NE(s.head.timestamp.load(), 0u);
  // Entitled time follows the entitlement; the capped partition never runs
  // uncapped. The shares are of the time between the sampler's readings,
  // which the machine's load decides; their ratios are the entitlements'.
  ASSERT_GT(s.entry[1].entitled.load(), 0.0F);
  EXPECT_NEAR(s.entry[0].entitled.load() / s.entry[1].entitled.load(), 2.0F, 1e-4F);
  EXPECT_NEAR(s.entry[2].entitled.load() / s.entry[1].entitled.load(), 0.5F, 1e-4F);
  EXPECT_GT(s.entry[1].uncapped.load(), 0.0F);
  EXPECT_EQ(s.entry[2].uncapped.load(), 0.0F);
}

TEST_F(SamplerPassTest, APartitionAddedBetweenPassesStopsOnePublication) {
  use(machine());
  EcappSampler sampler;
  WorkRecord work(kEcappSize);
  sampler.pass(work.get());
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  const std::uint64_t stamp = store<S_ECAPP>(kEcappKind).head.timestamp.load();
  use(machine(R"(,{"id":4,"entitlement":0.5,"virtualProcessors":1})"));
  shortPause();
  EXPECT_FALSE(sampler.pass(work.get()));
  EXPECT_EQ(store<S_ECAPP>(kEcappKind).head.timestamp.load(), stamp);
  EXPECT_EQ(store<S_ECAPP>(kEcappKind).head.count.load(), 3u);
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  EXPECT_EQ(store<S_ECAPP>(kEcappKind).head.count.load(), 4u);
}

TEST_F(SamplerPassTest, CountersGoingBackwardsAreGuardedWhereTheSamplersGuardThem) {
  // The second reading of partition times and of queueing times reads half
  // the counters.
  use(machine("", R"(,"interfaceVersion":8,"faults":[{"kind":"backwards","request":32,"skip":1,"times":1},
                    {"kind":"backwards","request":224,"skip":1,"times":1}])"));
  EcappSampler ecapp;
  WorkRecord ecappWork(kEcappSize);
  ecapp.pass(ecappWork.get());
  shortPause();
  ASSERT_TRUE(ecapp.pass(ecappWork.get()));
  const S_ECAPP& e = store<S_ECAPP>(kEcappKind);
  // Every share of a counter that went backwards is 0.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.entry[i].capped.load(), 0.0F) << i;
    EXPECT_EQ(e.entry[i].uncapped.load(), 0.0F) << i;
    EXPECT_EQ(e.entry[i].entitled.load(), 0.0F) << i;
  }

  PartMetricsSampler metrics(8);
  WorkRecord metricsWork(kPartMetricsSize);
  metrics.pass(metricsWork.get());
  shortPause();
  ASSERT_TRUE(metrics.pass(metricsWork.get()));
  const S_PARTMETRICS& m = store<S_PARTMETRICS>(kPartMetricsKind);
  ASSERT_EQ(m.head.count.load(), 3u);
  EXPECT_EQ(m.entry[1].homeProc.load(), 0u);
  EXPECT_EQ(m.entry[1].tbEntitled.load(), 0u);
  EXPECT_GT(m.entry[1].instructions.load(), 0u);
}

TEST_F(SamplerPassTest, TheInterfaceVersionDecidesThePartitionMetricsRequests) {
  struct Case {
    int version;
    std::uint64_t callsPerPass;
    bool queueing;
  };
  for (const Case c : {Case{4, 1, false}, Case{6, 2, true}, Case{8, 2, true}}) {
    SCOPED_TRACE(c.version);
    use(machine("", R"(,"interfaceVersion":)" + std::to_string(c.version)));
    const std::uint64_t before = calls();
    PartMetricsSampler sampler;  // reads the version: one call
    EXPECT_EQ(calls() - before, 1u);
    WorkRecord work(kPartMetricsSize);
    sampler.pass(work.get());
    shortPause();
    ASSERT_TRUE(sampler.pass(work.get()));
    EXPECT_EQ(calls() - before, 1 + 2 * c.callsPerPass);
    const S_PARTMETRICS& m = store<S_PARTMETRICS>(kPartMetricsKind);
    ASSERT_EQ(m.head.count.load(), 3u);
    EXPECT_EQ(m.entry[1].interfaceVersion.load(), c.version);
    EXPECT_GT(m.entry[1].instructions.load(), 0u);
    EXPECT_EQ(m.entry[1].homeProc.load() > 0, c.queueing);
  }
}

TEST_F(SamplerPassTest, DedicatedCyclesCoverEveryInstalledCore) {
  use(machine("", R"(,"cores":{"notInstalled":2})"));
  DpurrSampler sampler;
  WorkRecord work(kDpurrSize);
  sampler.pass(work.get());
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  const S_DPURR& d = store<S_DPURR>(kDpurrKind);
  EXPECT_EQ(d.head.count.load(), 6u);
  EXPECT_GT(d.tbdelta.load(), 0u);
  EXPECT_GT(d.entry[0].cycles.load(), 0u);  // a core of the dedicated partition
}

TEST(SamplerStart, ThreadMaskModeAndProcessorSelectTheSamplers) {
  struct Expected {
    const char* name;
    std::uint32_t bit;
  };
  const Expected expected[] = {
      {"thread_ecapp", 0x1}, {"thread_hpmc", 0x2},         {"thread_dpurr", 0x4},
      {"thread_buz", 0x8},   {"thread_partmetrics", 0x10}};
  const auto threads = samplerThreads();
  ASSERT_EQ(threads.size(), std::size(expected));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const SamplerThread& t = threads[i];
    EXPECT_STREQ(t.name, expected[i].name);
    EXPECT_EQ(t.bit, expected[i].bit) << t.name;
    EXPECT_TRUE(samplerSelected(t, 0xFFFFFFFF, false, false)) << t.name;
    // The bus sampler does not run on a Quenby processor.
    EXPECT_EQ(samplerSelected(t, 0xFFFFFFFF, false, true), t.bit != kThreadBuz) << t.name;
    EXPECT_FALSE(samplerSelected(t, 0xFFFFFFFF, true, false)) << t.name;
    EXPECT_FALSE(samplerSelected(t, ~t.bit, false, false)) << t.name;
    EXPECT_TRUE(samplerSelected(t, t.bit, false, false)) << t.name;
  }
}

}  // namespace
}  // namespace ombrix::test
