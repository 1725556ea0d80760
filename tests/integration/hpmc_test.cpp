// The core counter sampler in the running agent on the three processor
// generations: the first publication, differences that follow from the
// machine, figures that are exactly the simulator's counters (also around a
// reading that went backwards), a core leaving while the agent runs, the
// 256-core machine, and morvek-query's view of command 23.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/decode_samplers.h"
#include "tests/integration/sampler_harness.h"
#include "tests/unit/sim/sim_test_util.h"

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

// One core of a reading as the sampler takes it: the counters that command
// 23 sends differences of, and the current frequency.
struct CoreReading {
  std::uint32_t id = 0;
  bool running = true;
  std::uint64_t hpmc1 = 0, hpmc2 = 0, instr = 0, cycles = 0, tbTics = 0;
  std::uint32_t freq = 0;
};
using Cores = std::vector<CoreReading>;

// The simulator's counters at a time, asked of the engine in this process
// as the agent asks for them; `halved` applies the "backwards" fault.
Cores gpciReading(std::uint64_t time, bool halved) {
  sim::simSetClock(time);
  const auto h = [halved](const Be64& v) { return halved ? v.load() / 2 : v.load(); };
  Cores cores;
  for (const auto& bytes : sim::test::collect(0x94).elements) {
    const auto& e = *reinterpret_cast<const ProcessorCorePurrTypeData*>(bytes.data());
    cores.push_back({e.hwProcId.load(), e.timebase.load() != 0, h(e.corePurr), h(e.coreAllThreadsRunCycles),
                     h(e.coreRunInstructions), h(e.coreAllThreadsRunCyclesAny), e.timebase.load(), 0});
  }
  for (const auto& bytes : sim::test::collect(0x91).elements) {
    const auto& f = *reinterpret_cast<const ProcessorFrequencyTypeData*>(bytes.data());
    if (f.nominalFrequency.load() == 0 || f.currentFrequency.load() == 0) continue;
    for (CoreReading& c : cores) {
      if (c.id == f.hwProcId.load()) c.freq = f.currentFrequency.load();
    }
  }
  return cores;
}

Cores quenbyReading(std::uint64_t time, bool halved) {
  sim::simSetClock(time);
  const std::vector<std::uint8_t> catalog = sim::test::readCatalog();
  // Words of each core of a group, by the core's position.
  const auto group = [&](const char* name) {
    const H24x7CatalogGroup* g = sim::test::findGroup(catalog, name);
    EXPECT_NE(g, nullptr) << name;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> out;
    if (g == nullptr) return out;
    sim::test::H24x7Call call;
    call.set(H24x7Domain::PhysicalCore, g->dataOffs.load(), g->dataSize.load());
    EXPECT_EQ(call.call(), 0u) << name;
    for (unsigned i = 0; i < call.first().numElementsReturned.load(); ++i) {
      const std::uint8_t* e = call.element(i);
      std::vector<std::uint64_t> words(call.first().elementDataSize.load() / 8);
      for (std::size_t w = 0; w < words.size(); ++w) words[w] = loadBe<std::uint64_t>(e + 8 + 8 * w);
      out.emplace_back(reinterpret_cast<const H24x7ResultElement*>(e)->chipOrCoreIndex.load(), words);
    }
    return out;
  };
  const auto purr = group("HPM_CS_PURR");
  const auto inst = group("HPM_INST");
  const auto user = group("HPM_CS_PURR_USER");
  const auto kernel = group("HPM_CS_PURR_KERNEL");
  const auto clock = group("HPM_CS_32MHZ_CYC");
  const auto h = [halved](std::uint64_t v) { return halved ? v / 2 : v; };
  Cores cores;
  for (std::size_t i = 0; i < purr.size(); ++i) {
    cores.push_back({purr[i].first, true, h(user[i].second[4]) + h(kernel[i].second[4]), h(purr[i].second[4]),
                     h(inst[i].second[4]), h(inst[i].second[6]), inst[i].second[3],
                     static_cast<std::uint32_t>(clock[i].second[3]) / 1000000});
  }
  return cores;
}

// The entries of command 23 over two readings, and whether a counter went
// backwards; on the first pass (no previous reading), Quenby's zero entries.
struct Sample {
  std::vector<client::HpmcCore> cores;
  bool backwards = false;
};

std::uint64_t growth(Sample& s, std::uint64_t before, std::uint64_t now) {
  if (now >= before) return now - before;
  s.backwards = true;
  return 0;
}

Sample expectedSample(const Cores* previous, const Cores& current, bool quenby) {
  Sample s;
  for (std::size_t i = 0; i < current.size(); ++i) {
    const CoreReading& c = current[i];
    if (previous == nullptr) {
      if (quenby) s.cores.push_back({c.id});
      continue;
    }
    if (!c.running) continue;
    const CoreReading& p = (*previous)[i];
    s.cores.push_back({c.id, growth(s, p.hpmc1, c.hpmc1), growth(s, p.hpmc2, c.hpmc2), growth(s, p.instr, c.instr),
                       growth(s, p.cycles, c.cycles), growth(s, p.tbTics, c.tbTics), c.freq});
  }
  return s;
}

std::string describe(const std::vector<client::HpmcCore>& cores) {
  std::ostringstream out;
  for (const client::HpmcCore& c : cores) {
    out << c.coreid << ": " << c.hpmc1 << " " << c.hpmc2 << " " << c.instr << " " << c.cycles << " " << c.tbTics
        << " " << c.freq << "\n";
  }
  return out.str();
}

// The samples the sampler published, in order, as its trace dumps them
// (the cores that ran instructions or cycles).
std::vector<std::vector<client::HpmcCore>> tracedSamples(const std::string& trace) {
  std::vector<std::vector<client::HpmcCore>> samples;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("dump_hpmc0- ");
    if (at == std::string::npos) continue;
    if (line.compare(at, 22, "dump_hpmc0- timestamp=") == 0) {
      samples.emplace_back();
      continue;
    }
    client::HpmcCore c;
    unsigned index = 0;
    if (samples.empty() ||
        std::sscanf(line.c_str() + at,
                    "dump_hpmc0- [%u] coreid=%" SCNu32 " hpmc1=[%" SCNx64 "] hpmc2=[%" SCNx64 "] instr=[%" SCNx64
                    "] cycles=[%" SCNx64 "] tb_tics=[%" SCNx64 "] freq=%" SCNu32,
                    &index, &c.coreid, &c.hpmc1, &c.hpmc2, &c.instr, &c.cycles, &c.tbTics, &c.freq) != 8) {
      continue;
    }
    samples.back().push_back(c);
  }
  return samples;
}

TEST(CoreCounters, FiguresAreTheSimulatorsCountersAlsoAroundAReadingThatWentBackwards) {
  struct Path {
    const char* generation;
    const char* reading;  // the request of a reading's first call, and the calls in one reading
    int calls;
    Cores (*read)(std::uint64_t, bool);
  };
  // The clock moves one second at each reading, so that this test knows the
  // time of every reading the agent takes; the fourth reading (3) reads half
  // of every counter.
  constexpr std::uint64_t kStart = 1000ULL * 512000000, kStep = 512000000;
  constexpr int kBackwards = 3;
  constexpr int kReadings = 6;
  for (const Path& path : {Path{"marlo", "0x94", 1, gpciReading}, Path{"marloplus", "0x94", 1, gpciReading},
                           Path{"quenby", "24x7data", 5, quenbyReading}}) {
    SCOPED_TRACE(path.generation);
    const bool quenby = std::string(path.generation) == "quenby";
    const std::string machine = std::string(R"({"generation":")") + path.generation +
                                R"(","seed":8,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
      "partitions":[{"id":1,"entitlement":4,"virtualProcessors":8}],"cores":{"guarded":1})";
    const std::string calls = std::to_string(path.calls);
    SamplerAgent s(machine + R"(,"clock":{"start":)" + std::to_string(kStart) + R"(,"step":)" +
                       std::to_string(kStep) + R"(,"request":")" + path.reading + R"(","every":)" + calls +
                       R"(},"faults":[{"kind":"backwards","request":")" + path.reading + R"(","skip":)" +
                       std::to_string(kBackwards * path.calls) + R"(,"times":)" + calls + "}]}",
                   {"-debug", "hpmc", "-dothreads", "hpmc"});
    ASSERT_TRUE(s.agent().serving());
    auto c = s.logIn();
    // The samples published, before any answer adds its own dump.
    std::vector<std::vector<client::HpmcCore>> traced;
    ASSERT_TRUE(waitUntil(
        [&] {
          traced = tracedSamples(s.agent().agent().trace());
          return traced.size() >= kReadings;
        },
        60s));
    client::HpmcSample served;
    std::int32_t rc = 0;
    std::string error;
    ASSERT_EQ(client::queryHpmc(*c, rc, served, error), 0) << error;
    ASSERT_EQ(rc, 0);

    // The same machine in this process, at the times of the readings.
    sim::test::MachineFile file;
    file.write(machine + "}");
    std::vector<Cores> readings;
    std::vector<Sample> expected;
    std::size_t base = 0;
    bool baseKept = false;
    for (int k = 0; k < kReadings + 30; ++k) {
      readings.push_back(path.read(kStart + static_cast<std::uint64_t>(k) * kStep, k == kBackwards));
      expected.push_back(expectedSample(k == 0 ? nullptr : &readings[base], readings.back(), quenby));
      // A reading that went backwards is no base for the next one, once.
      baseKept = expected.back().backwards && !baseKept;
      if (!baseKept) base = static_cast<std::size_t>(k);
    }
    // The pass of the backwards reading sends 0 for its counters; the next
    // one spans two periods from the last good reading.
    EXPECT_TRUE(expected[kBackwards].backwards);
    EXPECT_FALSE(expected[kBackwards + 1].backwards);

    for (std::size_t k = 0; k < traced.size() && k < kReadings; ++k) {
      SCOPED_TRACE(k);
      std::vector<client::HpmcCore> dumped;
      for (const client::HpmcCore& e : expected[k].cores) {
        if (e.instr != 0 || e.cycles != 0) dumped.push_back(e);
      }
      EXPECT_EQ(describe(traced[k]), describe(dumped));
    }
    const auto match = std::find_if(expected.begin() + kReadings - 1, expected.end(),
                                    [&](const Sample& e) { return describe(e.cores) == describe(served.cores); });
    EXPECT_NE(match, expected.end()) << describe(served.cores);
    EXPECT_EQ(served.cores.size(), quenby ? 8u : 7u);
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
  EXPECT_EQ(record["hpmc"]["coreCount"], 256);
  EXPECT_EQ(record["hpmc"]["cores"][0].size(), 9u);  // coreId, busyPercent, ipc, freq and the five counters
}

}  // namespace
}  // namespace ombrix::test
