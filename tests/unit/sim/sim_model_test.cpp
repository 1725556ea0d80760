// The workload model: over one interval of the simulator's clock, the
// records of every preset agree with one another, and a scenario plays
// against the clock.
#include <map>

#include "sim/sim_machine.h"
#include "tests/unit/sim/sim_test_util.h"

namespace ombrix::sim::test {
namespace {

constexpr std::uint64_t kT0 = 1'000'000'000'000ULL;
constexpr std::uint64_t kSecond = 512'000'000ULL;

std::uint64_t word(const std::vector<std::uint8_t>& e, std::size_t offset) { return loadBe<std::uint64_t>(e.data() + offset); }

// Every element's difference at one offset between two readings.
std::vector<double> deltas(const Collected& a, const Collected& b, std::size_t offset) {
  std::vector<double> d;
  for (std::size_t i = 0; i < a.elements.size() && i < b.elements.size(); ++i) {
    d.push_back(static_cast<double>(word(b.elements[i], offset) - word(a.elements[i], offset)));
  }
  return d;
}

// The readings the model ties together, at one time.
struct Readings {
  Collected partitions, instructions, cores, owners, links, memory;
};

Readings readAt(std::uint64_t t) {
  simSetClock(t);
  return {collect(0x20), collect(0x30), collect(0x94), collect(0x10), collect(0x50), collect(0x80)};
}

class SimModel : public ::testing::Test {
 protected:
  MachineFile file;
};

TEST_F(SimModel, EveryPresetTellsOneStory) {
  for (const char* name : {"marlo-small", "marlo-large", "marloplus-small", "marloplus-large", "quenby-small",
                           "quenby-large", "marloplus-demo"}) {
    SCOPED_TRACE(name);
    simSetClock(kT0);
    file.preset(name);
    const std::uint64_t dt = 7 * kSecond / 2;
    const Readings a = readAt(kT0 + 40 * kSecond), b = readAt(kT0 + 40 * kSecond + dt);
    ASSERT_EQ(a.cores.elements.size(), b.cores.elements.size());

    // Cores: busy within the period, plausible instructions per cycle.
    const auto purr = deltas(a.cores, b.cores, 24), cycles = deltas(a.cores, b.cores, 32),
               instr = deltas(a.cores, b.cores, 40);
    for (std::size_t i = 0; i < purr.size(); ++i) {
      EXPECT_LE(purr[i], kMaxCoreBusy * static_cast<double>(dt) + 1) << "core " << i;
      if (cycles[i] > 0) {
        EXPECT_GE(instr[i] / cycles[i], 0.05) << "core " << i;
        EXPECT_LE(instr[i] / cycles[i], 8) << "core " << i;
      }
    }

    // A partition's instructions are those of the cores it ran on: a
    // dedicated one's own cores, the shared ones' the pool's.
    std::map<std::uint16_t, std::size_t> partitionAt;
    for (std::size_t i = 0; i < a.instructions.elements.size(); ++i) {
      partitionAt[static_cast<std::uint16_t>(word(a.instructions.elements[i], 0))] = i;
    }
    const auto partInstr = deltas(a.instructions, b.instructions, 8);
    std::map<std::uint16_t, std::pair<double, int>> owned;  // dedicated partition -> instructions, cores
    double pool = 0, shared = 0;
    int poolCores = 0;
    for (std::size_t i = 0; i < a.owners.elements.size(); ++i) {
      const auto& e = a.owners.elements[i];
      const std::uint8_t state = e[14];
      const auto owner = loadBe<std::uint16_t>(e.data() + 12);
      if (state == kProcStateShared) {
        pool += instr[i];
        ++poolCores;
      } else if (state == kProcStateDedicated) {
        owned[owner].first += instr[i];
        ++owned[owner].second;
      }
    }
    for (const auto& [id, at] : partitionAt) {
      const auto it = owned.find(id);
      if (it == owned.end()) {
        shared += partInstr[at];
        continue;
      }
      EXPECT_NEAR(partInstr[at], it->second.first, it->second.second + 2) << "partition " << id;
    }
    EXPECT_NEAR(shared, pool, poolCores + static_cast<double>(partitionAt.size()) + 2);

    // Entitled capacity: capped, donated and idle add up to the entitlement.
    for (std::size_t i = 0; i < a.partitions.elements.size(); ++i) {
      const auto& x = a.partitions.elements[i];
      const auto& y = b.partitions.elements[i];
      EXPECT_EQ(word(y, 16) + word(y, 32) + word(y, 40) - word(x, 16) - word(x, 32) - word(x, 40), word(y, 8) - word(x, 8))
          << "partition " << word(x, 0);
    }

    // Links and memory controllers: busy less than all of the time.
    const auto total = deltas(a.links, b.links, 16);
    for (std::size_t off : {24, 32, 40}) {
      const auto idle = deltas(a.links, b.links, off);
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (word(a.links.elements[i], off) == kLinkUntrained) continue;
        EXPECT_LE(idle[i], total[i]) << "chip " << i;
        EXPECT_GE(idle[i], 0.01 * total[i]) << "chip " << i;
      }
    }
    for (std::size_t k = 0; k < 2; ++k) {
      const auto frames = deltas(a.memory, b.memory, 16 + 32 * k), reads = deltas(a.memory, b.memory, 24 + 32 * k),
                 writes = deltas(a.memory, b.memory, 32 + 32 * k);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] > 0) {
          EXPECT_LE(reads[i] + writes[i], 0.9 * frames[i] + 2) << "chip " << i;
        }
      }
    }
  }
}

// A scenario plays from the load on: partition 3 is at its share until
// 10 s, jumps to 10 % of its entitlement and ramps to 90 % over 60 s; link
// A of chip 1 is busy all the time from 20 s to 40 s; after 120 s it all
// plays again. Partition 3 is the only one on the shared pool, so the pool
// cores are as busy as it is.
TEST_F(SimModel, AScenarioPlaysAgainstTheClock) {
  simSetClock(kT0);
  file.write(R"({"generation":"marlo","seed":3,"topology":{"nodes":1,"chipsPerNode":2,"coresPerChip":4},
    "partitions":[{"id":1,"mode":"dedicated","entitlement":2,"share":0.5},
                  {"id":3,"entitlement":2,"virtualProcessors":2,"capped":true,"share":0.2}],
    "scenario":{"loop":120,"steps":[{"at":10,"partition":3,"from":0.1,"busy":0.9,"over":60},
                                    {"at":20,"chip":1,"link":"A","utilisation":1,"for":20}]}})");
  const struct {
    double from;       // seconds after the load, for one second
    double units;      // processor units partition 3 uses
    double linkBusy;   // share of link A of chip 1; negative: its own utilisation
  } cases[] = {
      {2, 0.4, -1},  {10, 0.2 + 1.6 * 0.5 / 60, -1}, {25, 0.2 + 1.6 * 15.5 / 60, 1}, {40, 0.2 + 1.6 * 30.5 / 60, -1},
      {75, 1.8, -1}, {122, 0.4, -1},                 {145, 0.2 + 1.6 * 15.5 / 60, 1},
  };
  double ownUtilisation = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::uint64_t t = kT0 + static_cast<std::uint64_t>(c.from * kSecond);
    const Readings a = readAt(t), b = readAt(t + kSecond);
    const double capped = static_cast<double>(word(b.partitions.elements[1], 16) - word(a.partitions.elements[1], 16));
    EXPECT_NEAR(capped / kSecond, c.units, 1e-6);
    double pool = 0;
    const auto purr = deltas(a.cores, b.cores, 24);
    for (std::size_t i = 0; i < purr.size(); ++i) pool += a.owners.elements[i][14] == kProcStateShared ? purr[i] : 0;
    EXPECT_NEAR(pool, capped, 8);
    const double busy = 1 - static_cast<double>(word(b.links.elements[1], 24) - word(a.links.elements[1], 24)) /
                                static_cast<double>(word(b.links.elements[1], 16) - word(a.links.elements[1], 16));
    if (c.linkBusy >= 0) {
      EXPECT_NEAR(busy, c.linkBusy, 1e-6);
    } else if (ownUtilisation < 0) {
      ownUtilisation = busy;
      EXPECT_LT(busy, 0.75);
    } else {
      EXPECT_NEAR(busy, ownUtilisation, 1e-6);
    }
  }
}

// A scenario names what the machine has.
TEST_F(SimModel, AScenarioStepNamesAPartitionOrALinkTheMachineHas) {
  const struct {
    const char* steps;
    const char* error;
  } cases[] = {
      {R"([{"at":1,"partition":9,"busy":0.5}])", "no partition 9"},
      {R"([{"at":1,"partition":1}])", "needs busy"},
      {R"([{"at":1,"chip":7,"link":"A","utilisation":1}])", "no chip with id 7"},
      {R"([{"at":1,"chip":0,"link":"Q","utilisation":1}])", "links are named"},
      {R"([{"at":1}])", "names a partition or a chip's link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Machine m;
    std::string error;
    EXPECT_EQ(parseMachine(std::string(R"({"partitions":[{"id":1}],"scenario":{"steps":)") + c.steps + "}}", m, error), 1);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ombrix::sim::test
