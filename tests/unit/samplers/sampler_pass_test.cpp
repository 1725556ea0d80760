// Sampling passes against the simulated machine: priming, publication,
// readings that stop lining up, counters that go backwards and the pass
// after them, the requests each interface version makes, and the choice of
// samplers at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <thread>

#include "agent/samplers/sampler_start.h"
#include "agent/core/settings.h"
#include "agent/samplers/sample_store.h"
#include "agent/samplers/samplers.h"
#include "tests/support/bus_machine.h"
#include "tests/unit/hv/hv_test_util.h"
#include "tests/unit/samplers/store_fixture.h"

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

// A sampler fed readings of one counter, dated in the order they come;
// each pass publishes how far the counter went on.
class FedSampler : public Sampler {
 public:
  explicit FedSampler(std::vector<std::uint64_t> counters) : Sampler(kDpurrKind), counters_(std::move(counters)) {}
  std::vector<std::uint64_t> published;

 protected:
  ombrix::Reading read() override {
    FedReading& r = readings_.advance();
    r = {taken_ + 1, counters_.at(taken_)};
    ++taken_;
    return ombrix::Reading::Taken;
  }
  PassOutcome compute(std::byte*) override {
    PassOutcome outcome;
    growth_ = outcome.growth(readings_.previous().counter, readings_.current().counter);
    outcome.publish = true;
    return outcome;
  }
  void publish(const std::byte*) override { published.push_back(growth_); }
  void keepPrevious() override { readings_.keepPrevious(); }

 private:
  struct FedReading {
    std::uint64_t stamp = 0;
    std::uint64_t counter = 0;
    friend std::uint64_t readingStamp(const FedReading& r) noexcept { return r.stamp; }
  };
  std::vector<std::uint64_t> counters_;
  std::size_t taken_ = 0;
  std::uint64_t growth_ = 0;
  RequestPair<FedReading> readings_;
};

TEST(SamplerPass, AReadingThatWentBackwardsIsNoBaseForTheNextPass) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> readings;
    std::vector<std::uint64_t> published;  // by the passes after the first
  };
  const Case cases[] = {
      // Its pass shows 0; the next one is measured from the reading before.
      {"one reading gone wrong", {100, 200, 150, 400, 500}, {100, 0, 200, 100}},
      {"two readings gone wrong, apart", {100, 200, 150, 400, 300, 500}, {100, 0, 200, 0, 100}},
      // Still below the last good reading: the counter restarted, and after
      // a second pass of 0 the new reading is the base.
      {"a counter that restarted", {100, 200, 5, 7, 9, 20}, {100, 0, 0, 2, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FedSampler sampler(c.readings);
    WorkRecord work(kDpurrSize);
    for (std::size_t i = 0; i < c.readings.size(); ++i) sampler.pass(work.get());
    EXPECT_EQ(sampler.published, c.published);
  }
}

// Every sampler against a simulated machine whose clock the test sets: the
// third reading of a request goes backwards, and the pass after it shows
// the figures of a clean run over the same span: from the last good reading,
// or, for the bus sampler, whose objects start again, from a new one taken
// at the fault.
using BackwardsPassTest = SamplerStoreTest;

// The figures of a record that follow from the counters alone (no timestamp,
// no elapsed time of the agent's own clock): its count, then each entry's.
template <typename R, typename F>
std::vector<double> figuresOf(const std::byte* record, F entryFigures) {
  const auto& r = *reinterpret_cast<const R*>(record);
  std::vector<double> out{static_cast<double>(r.head.count.load())};
  for (std::uint32_t i = 0; i < r.head.count.load(); ++i) {
    const std::vector<double> e = entryFigures(r, r.entry[i]);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

std::vector<double> ecappFigures(const std::byte* record) {
  return figuresOf<S_ECAPP>(record, [](const S_ECAPP& r, const S_ECAPP_ENTRY& e) {
    // Shares of an elapsed time the agent measures itself: taken as parts
    // of the first partition's entitled share.
    const double unit = r.entry[0].entitled.load();
    return std::vector<double>{static_cast<double>(e.partitionId.load()), e.entitled.load() / unit,
                               e.capped.load() / unit,  e.uncapped.load() / unit,
                               e.donated.load() / unit, e.idle.load() / unit};
  });
}

std::vector<double> dpurrFigures(const std::byte* record) {
  return figuresOf<S_DPURR>(record, [](const S_DPURR&, const S_DPURR_ENTRY& e) {
    return std::vector<double>{static_cast<double>(e.coreId.load()), static_cast<double>(e.cycles.load())};
  });
}

std::vector<double> partMetricsFigures(const std::byte* record) {
  return figuresOf<S_PARTMETRICS>(record, [](const S_PARTMETRICS&, const S_PARTMETRICS_ENTRY& e) {
    std::vector<double> out{static_cast<double>(e.partitionId.load())};
    for (const Be64* v : {&e.tbEntitled, &e.numEntitles, &e.tbWaitPhysProc, &e.numWaitPhysProc, &e.homeProc,
                          &e.homePrimAff, &e.homeSecAff, &e.remote, &e.donate, &e.instructions, &e.cycles}) {
      out.push_back(static_cast<double>(v->load()));
    }
    return out;
  });
}

std::vector<double> hpmcFigures(const std::byte* record) {
  return figuresOf<S_SYSHPMC0>(record, [](const S_SYSHPMC0&, const S_SYSHPMC0_ENTRY& e) {
    std::vector<double> out{static_cast<double>(e.coreid.load())};
    for (const Be64* v : {&e.hpmc1, &e.hpmc2, &e.instr, &e.cycles, &e.tb_tics}) {
      out.push_back(static_cast<double>(v->load()));
    }
    out.push_back(e.freq.load());
    return out;
  });
}

std::vector<double> buzFigures(const std::byte* record) {
  return figuresOf<S_BUZ>(record, [](const S_BUZ&, const S_BUZ_ENTRY& e) {
    return std::vector<double>{
        static_cast<double>(e.chipId.load()), double(e.linkA), double(e.linkB), double(e.linkC), double(e.linkW),
        double(e.linkX), double(e.linkY), double(e.linkZ), double(e.gxIn0), double(e.gxIn1),
        double(e.gxIn0Bandwidth.load()), double(e.gxIn1Bandwidth.load()), double(e.gxOut0), double(e.gxOut1),
        double(e.gxOut0Bandwidth.load()), double(e.gxOut1Bandwidth.load()), double(e.mc0), double(e.mc1)};
  });
}

TEST_F(BackwardsPassTest, ThePassAfterABackwardsReadingShowsTheFiguresOfACleanRun) {
  struct Case {
    const char* what;
    std::string machine;  // with "%FAULTS%" where the faults go
    std::string faults;   // making the reading at the third clock go backwards
    std::function<std::unique_ptr<Sampler>()> make;
    std::vector<double> (*figures)(const std::byte*);
    double tolerance;  // relative
    // The bus objects take their first reading when they are made, and start
    // again from a new one at the fault.
    bool busObjects;
  };
  const std::string quenby =
      R"({"generation":"quenby","seed":4,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
        "partitions":[{"id":1,"entitlement":4,"virtualProcessors":8,"share":0.8}]%FAULTS%})";
  const auto fault = [](const std::string& request, int skip, int times) {
    return R"(,"faults":[{"kind":"backwards","request":)" + request + R"(,"skip":)" + std::to_string(skip) +
           R"(,"times":)" + std::to_string(times) + "}]";
  };
  const auto make = [](auto factory) { return std::function<std::unique_ptr<Sampler>()>(factory); };
  const Case cases[] = {
      {"entitled capacity", machine("", "%FAULTS%"), fault("32", 2, 1),
       make([] { return std::make_unique<EcappSampler>(); }), ecappFigures, 1e-6, false},
      {"dedicated cycles", machine("", "%FAULTS%"), fault("16", 2, 1),
       make([] { return std::make_unique<DpurrSampler>(); }), dpurrFigures, 0, false},
      {"partition metrics, queueing times", machine("", R"(,"interfaceVersion":8%FAULTS%)"), fault("224", 2, 1),
       make([] { return std::make_unique<PartMetricsSampler>(8); }), partMetricsFigures, 0, false},
      {"partition metrics, instructions", machine("", R"(,"interfaceVersion":8%FAULTS%)"), fault("256", 2, 1),
       make([] { return std::make_unique<PartMetricsSampler>(8); }), partMetricsFigures, 0, false},
      {"core counters, counter information", machine("", "%FAULTS%"), fault("148", 2, 1),
       make([] { return std::make_unique<HpmcSampler>(); }), hpmcFigures, 0, false},
      // Five groups in a reading: the third reading's five answers.
      {"core counters, 24x7", quenby, fault(R"("24x7data")", 10, 5),
       make([] { return std::make_unique<HpmcSampler>(); }), hpmcFigures, 0, false},
      {"bus, fabric links", busMachine(4, "%FAULTS%"), fault("80", 2, 1),
       make([] { return std::make_unique<BuzSampler>(); }), buzFigures, 0, true},
      {"bus, memory controllers", busMachine(4, "%FAULTS%"), fault("128", 2, 1),
       make([] { return std::make_unique<BuzSampler>(); }), buzFigures, 0, true},
      {"bus, I/O controllers", busMachine(4, "%FAULTS%"), fault("112", 2, 1),
       make([] { return std::make_unique<BuzSampler>(); }), buzFigures, 0, true},
  };
  const auto with = [](std::string machine, const std::string& faults) {
    return machine.replace(machine.find("%FAULTS%"), 8, faults);
  };
  // One second apart, long after the counters started.
  const auto at = [](int k) { return std::uint64_t{1000 + static_cast<std::uint64_t>(k)} * 512000000; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpciResetCachesForTests();
    H24x7Catalog_discard();
    // Readings at the clocks 0, 1, 2 (gone backwards) and 3.
    use(with(c.machine, c.faults));
    sim::simSetClock(at(0));
    std::unique_ptr<Sampler> sampler = c.make();
    const SampleKind& kind = sampler->kind();
    WorkRecord work(kind.size);
    for (int k = c.busObjects ? 1 : 0; k <= 2; ++k) {
      sim::simSetClock(at(k));
      sampler->pass(work.get());
    }
    sim::simSetClock(at(3));
    ASSERT_TRUE(sampler->pass(work.get()));
    const std::vector<double> after = c.figures(*kind.store);

    // A clean run over the span of that pass: from clock 1, or for the bus
    // objects from clock 2.
    use(with(c.machine, ""));
    sim::simSetClock(at(c.busObjects ? 2 : 1));
    std::unique_ptr<Sampler> clean = c.make();
    if (!c.busObjects) clean->pass(work.get());
    sim::simSetClock(at(3));
    ASSERT_TRUE(clean->pass(work.get()));
    const std::vector<double> expected = c.figures(*kind.store);

    ASSERT_EQ(after.size(), expected.size());
    ASSERT_GT(expected.size(), 1u);
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_NEAR(after[i], expected[i], c.tolerance * std::fabs(expected[i])) << "figure " << i;
    }
  }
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
