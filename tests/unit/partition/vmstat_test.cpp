// Processor time: PD_VMSTAT reading the partition's own counters from the
// simulated machine, the percentages from hand-made differences, and the
// sampler, which asks nothing of the hypervisor before its first pass.
#include "agent/partition/vmstat.h"

#include <gtest/gtest.h>

#include "agent/samplers/sample_store.h"
#include "common/paths.h"
#include "common/timebase_clock.h"
#include "tests/unit/pd/pd_test_util.h"

namespace ombrix::test {
namespace {

// Partition 2 runs at half its entitlement of one processor, capped.
std::string machine(const std::string& extra = "") {
  return R"({"generation":"marloplus","seed":3,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2},
                  {"id":2,"entitlement":1.0,"share":0.5,"capped":true,"virtualProcessors":2},
                  {"id":3,"entitlement":0.5,"virtualProcessors":1}])" +
         extra + "}";
}

class VmstatTest : public PdTest {
 protected:
  // The root is partition `id`'s.
  void inPartition(int id, const std::string& json) {
    file(kLparcfgPath, "lparcfg 1.9\npartition_id=" + std::to_string(id) + "\n");
    use(json);
  }
  static void shortPause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  // The simulator's clock back to the live one at the end of a test that
  // fixed it.
  struct SimClock {
    SimClock() = default;
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;
    ~SimClock() { sim::simSetClock(0); }
  };
};

TEST_F(VmstatTest, ReadsThePartitionsOwnCountersInTurns) {
  inPartition(2, machine(R"(,"allowedPerfData":false)"));
  // The machine answers at the times the test gives it, a second apart.
  const SimClock clock;
  const std::uint64_t t0 = monotonicTimebase();
  sim::simSetClock(t0);
  PD_VMSTAT* object = nullptr;
  ASSERT_EQ(pdVmstatNew(&object), 0u);
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(object->readingCount, 1u);  // the first reading primes
  EXPECT_EQ(object->entitled, 0u);
  EXPECT_EQ(object->guts->set1.callStartTb, 0u);  // equal start times: set 2 first
  EXPECT_NE(object->guts->set2.callStartTb, 0u);
  EXPECT_EQ(object->guts->set2.elementCount, 1u);
  sim::simSetClock(t0 + kSimulatedTimebaseHz);
  ASSERT_EQ(pdVmstatReread(object), 0u);
  EXPECT_NE(object->guts->set1.callStartTb, 0u);
  EXPECT_EQ(object->readingCount, 2u);
  // The partition was entitled to the whole second and ran capped at about
  // half of it; the ticks are the agent's own time between its calls, and
  // add the reading's own time.
  EXPECT_EQ(object->entitled, kSimulatedTimebaseHz);
  EXPECT_NEAR(static_cast<double>(object->capped) / kSimulatedTimebaseHz, 0.5, 0.2);
  EXPECT_EQ(object->uncapped, 0u);
  EXPECT_GT(object->idle, 0u);
  EXPECT_GE(object->ticks, static_cast<float>(gpciElapsedTicks(object->guts->set2, object->guts->set1)));
  P_VMSTAT record{};
  vmstatCompute(*object, record);
  EXPECT_EQ(record.length.load(), 48u);
  EXPECT_FLOAT_EQ(record.ent_pct.load(), static_cast<float>(object->entitled) / object->ticks * 100.0F);
  EXPECT_EQ(pdVmstatDelete(object), 0u);
}

TEST_F(VmstatTest, APartitionTheMachineLacksFails) {
  inPartition(9, machine(R"(,"allowedPerfData":false)"));
  PD_VMSTAT* object = nullptr;
  EXPECT_EQ(pdVmstatNew(&object), kGpciBadAnswer);
  ASSERT_NE(object, nullptr);
  EXPECT_NE(object->msg, nullptr);
  EXPECT_EQ(pdVmstatDelete(object), 0u);

  inPartition(2, machine(R"(,"faults":[{"kind":"busy","request":32}])"));
  EXPECT_NE(pdVmstatNew(&object), 0u);
  EXPECT_NE(object->msg, nullptr);
  pdVmstatDelete(object);
}

TEST(VmstatArithmetic, PercentagesOfTheTicks) {
  PD_VMSTAT object{};
  object.ticks = 200.0F;
  object.entitled = 100;
  object.capped = 50;
  object.uncapped = 30;
  object.donated = 2;
  object.idle = 18;
  P_VMSTAT record{};
  EXPECT_TRUE(vmstatCompute(object, record).publish);
  EXPECT_FLOAT_EQ(record.ent_pct.load(), 50.0F);
  EXPECT_FLOAT_EQ(record.capped_pct.load(), 25.0F);
  EXPECT_FLOAT_EQ(record.uncapped_pct.load(), 15.0F);
  EXPECT_FLOAT_EQ(record.donated_pct.load(), 1.0F);
  EXPECT_FLOAT_EQ(record.idle_pct.load(), 9.0F);
  // A counter that went back wraps: a very large share, unchecked.
  object.entitled = ~0ULL;
  vmstatCompute(object, record);
  EXPECT_GT(record.ent_pct.load(), 1e15F);
}

class VmstatSamplerTest : public VmstatTest {
 protected:
  void SetUp() override {
    VmstatTest::SetUp();
    ASSERT_TRUE(allocateSampleStore());
  }
  void TearDown() override {
    freeSampleStore();
    VmstatTest::TearDown();
  }
};

TEST_F(VmstatSamplerTest, TheFirstPassPrimesAndTheSecondPublishesWithItsTimestamp) {
  inPartition(3, machine());
  VmstatSampler sampler;
  EXPECT_EQ(calls(), 0u);  // nothing is asked before the first pass
  WorkRecord work(kVmstatSize);
  EXPECT_FALSE(sampler.pass(work.get()));
  EXPECT_EQ(calls(), 1u);
  shortPause();
  ASSERT_TRUE(sampler.pass(work.get()));
  const auto& stored = *reinterpret_cast<const P_VMSTAT*>(g_vm);
  EXPECT_EQ(stored.length.load(), 48u);
  EXPECT_NE(stored.timestamp.load(), 0u);
  // Shares of the time between the sampler's readings, which the load
  // stretches: the partition runs capped at its share, 60 % of its
  // entitlement give or take the swings of its activity. The stamp is not
  // written over a share.
  ASSERT_GT(stored.ent_pct.load(), 0.0F);
  EXPECT_GT(stored.capped_pct.load() / stored.ent_pct.load(), 0.4F);
  EXPECT_LT(stored.capped_pct.load() / stored.ent_pct.load(), 0.8F);
  std::byte copy[kVmstatSize];
  std::memcpy(copy, g_vm, kVmstatSize);
  EXPECT_EQ(vmstatAnswer(copy), 48u);
}

}  // namespace
}  // namespace ombrix::test
