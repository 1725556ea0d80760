// What any real machine obeys, checked on every preset machine through the
// agent's own records for several sampling passes: cores busy between 0 and
// 100 % of the period, PURR within the period's timebase ticks, plausible
// instructions per cycle, a dedicated partition's instructions those of its
// cores, entitled-capacity shares that add up, link and controller shares
// within 0 to 100 %, and waits and dispatches wherever the interface version
// carries them. Faults of the machine file cost samples, never possibility.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/decode_samplers.h"
#include "client/decode_system.h"
#include "device/gpci_records.h"
#include "tests/integration/sampler_harness.h"

namespace ombrix::test {
namespace {

// The invariants, by the names the findings use.
constexpr const char* kBusy = "busy share within 0..100 %";
constexpr const char* kPurr = "PURR within the period's timebase ticks";
constexpr const char* kIpc = "instructions per cycle within 0.05..8";
constexpr const char* kSum = "partition instructions are its cores' instructions";
constexpr const char* kEntitled = "capped + donated + idle = entitled";
constexpr const char* kBus = "link and controller shares within 0..100 %";
constexpr const char* kWaits = "waits and dispatches counted where the version carries them";

// Invariant name -> the first figure that broke it.
using Findings = std::map<std::string, std::string>;

void note(Findings& f, const char* invariant, const std::string& what) { f.emplace(invariant, what); }

template <typename... T>
std::string text(const T&... parts) {
  std::ostringstream o;
  (o << ... << parts);
  return o.str();
}

struct Case {
  const char* name;
  const char* preset;
  bool quenby;           // 24x7 core groups (hpmc2 is PURR too) and no bus sampler
  bool queueing;         // interface version above 4: waits and dispatches
  const char* faults;    // a "faults" list, or null
};

const Case kCases[] = {
    {"MarloSmall", "marlo-small", false, false, nullptr},
    {"MarloLarge", "marlo-large", false, false, nullptr},
    {"MarloplusSmall", "marloplus-small", false, false, nullptr},
    {"MarloplusLarge", "marloplus-large", false, false, nullptr},
    {"MarloplusDemo", "marloplus-demo", false, false, nullptr},
    {"QuenbySmall", "quenby-small", true, true, nullptr},
    {"QuenbyLarge", "quenby-large", true, true, nullptr},
    // Core counters that read half their value once, and again two
    // readings later: the agent publishes nothing for a pass whose
    // counters went back, nor the rise from the fallen value, so the
    // figures that reach a client stay possible; the fault costs samples.
    {"MarloSmallCoreCountersBackwards", "marlo-small", false, false,
     R"([{"kind":"backwards","request":"0x94","skip":2,"times":1},
         {"kind":"backwards","request":"0x94","skip":4,"times":1}])"},
    // Busy answers to the partition counters: the passes they hit publish
    // nothing, the figures that are published stay possible.
    {"QuenbySmallBusyPartitionCounters", "quenby-small", true, true,
     R"([{"kind":"busy","request":"0x20","skip":1,"times":3}])"},
};

// The machine file of a case: the preset, with the case's faults.
std::string machineOf(const Case& c) {
  auto doc = nlohmann::json::parse(preset(c.preset));
  if (c.faults != nullptr) doc["faults"] = nlohmann::json::parse(c.faults);
  return doc.dump();
}

// A period measured across separate readings: the counters of each cover
// the span between the moments the hypervisor read them, which on a loaded
// machine differs from the period by as much as the readings' times vary
// (a large machine's reading is several calls). Such figures are held to
// the period with this allowance; figures of one reading exactly.
constexpr double kAcrossReadings = 1.25;

// Command 23 on Quenby takes its PURR and its ticks from separate 24x7
// groups, each its own reading; elsewhere from one element of one reading.
void checkCores(const Case& c, const client::HpmcSample& s, Findings& f) {
  const double allowance = c.quenby ? kAcrossReadings : 1.0;
  for (const client::HpmcCore& core : s.cores) {
    if (core.tbTics == 0) continue;  // the first Quenby publication, all zero
    const double ticks = allowance * static_cast<double>(core.tbTics);
    const double busy = client::hpmcBusyPercent(core);
    if (busy < 0 || busy > 100 * allowance) note(f, kBusy, text("core ", core.coreid, " busy ", busy, " %"));
    if (static_cast<double>(core.hpmc1) > ticks) {
      note(f, kPurr, text("core ", core.coreid, " hpmc1 ", core.hpmc1, " > ", core.tbTics));
    }
    if (c.quenby && static_cast<double>(core.hpmc2) > ticks) {
      note(f, kPurr, text("core ", core.coreid, " hpmc2 ", core.hpmc2, " > ", core.tbTics));
    }
    if (core.cycles == 0 && core.instr == 0) continue;  // idle core
    const double ipc = client::hpmcIpc(core);
    if (core.cycles == 0 || ipc < 0.05 || ipc > 8) note(f, kIpc, text("core ", core.coreid, " ipc ", ipc));
  }
}

// Command 24's period is the agent's, between the ends of its two readings.
void checkDpurr(const client::DpurrSample& s, Findings& f) {
  for (const client::DpurrCore& core : s.cores) {
    if (static_cast<double>(core.cycles) > kAcrossReadings * static_cast<double>(s.tbdelta)) {
      note(f, kPurr, text("dpurr core ", core.coreId, " ", core.cycles, " > ", s.tbdelta));
    }
  }
}

void checkEcapp(const client::EcappSample& s, Findings& f) {
  for (const client::EcappPartition& p : s.partitions) {
    const double sum = static_cast<double>(p.capped) + p.donated + p.idle;
    if (std::abs(sum - p.entitled) > 0.01 + 1e-4 * p.entitled) {
      note(f, kEntitled, text("lpar ", p.partitionId, " ", p.capped, " + ", p.donated, " + ", p.idle, " vs ", p.entitled));
    }
  }
}

void checkPartitions(const Case& c, const client::PartMetricsSample& s, Findings& f) {
  for (const client::PartMetricsPartition& p : s.partitions) {
    if (p.instructions != 0 || p.cycles != 0) {
      const double ipc = p.cycles != 0 ? static_cast<double>(p.instructions) / static_cast<double>(p.cycles) : 0.0;
      if (ipc < 0.05 || ipc > 8) note(f, kIpc, text("lpar ", p.partitionId, " ipc ", ipc));
    }
    const std::uint64_t dispatches = p.homeProc + p.homePrimAff + p.homeSecAff + p.remote + p.donate;
    const std::uint64_t waits[] = {p.tbEntitled, p.numEntitles, p.tbWaitPhysProc, p.numWaitPhysProc, dispatches};
    for (std::uint64_t w : waits) {
      if ((w != 0) != c.queueing) {
        note(f, kWaits, text("lpar ", p.partitionId, " entitlement waits ", p.numEntitles, " processor waits ",
                             p.numWaitPhysProc, " dispatches ", dispatches));
        break;
      }
    }
  }
}

void checkBus(const client::BuzSample& s, Findings& f) {
  for (const client::BuzChip& chip : s.chips) {
    const int shares[] = {chip.linkA, chip.linkB, chip.linkC, chip.linkW, chip.linkX, chip.linkY,
                          chip.linkZ, chip.gxIn0, chip.gxIn1, chip.gxOut0, chip.gxOut1, chip.mc0, chip.mc1};
    for (int share : shares) {
      if (share > 100) note(f, kBus, text("chip ", chip.chipId, " a share of ", share, " %"));
    }
  }
}

// A dedicated partition runs only on its own cores: its instructions over
// its cycles are theirs over theirs. The two records cover periods of their
// own, so rates are compared, not counts.
void checkDedicated(const client::SysInfo& sys, const client::HpmcSample& cores,
                    const client::PartMetricsSample& parts, Findings& f) {
  std::map<std::uint32_t, std::pair<double, double>> owned;  // lpar -> instructions, cycles of its cores
  for (const client::SysCore& sc : sys.cores) {
    if (sc.state != kProcStateDedicated) continue;
    for (const client::HpmcCore& hc : cores.cores) {
      if (hc.coreid != sc.coreId) continue;
      owned[sc.lparId].first += static_cast<double>(hc.instr);
      owned[sc.lparId].second += static_cast<double>(hc.cycles);
    }
  }
  for (const client::PartMetricsPartition& p : parts.partitions) {
    const auto it = owned.find(p.partitionId);
    if (it == owned.end() || it->second.second == 0 || p.cycles == 0) continue;
    const double mine = static_cast<double>(p.instructions) / static_cast<double>(p.cycles);
    const double theirs = it->second.first / it->second.second;
    if (std::abs(mine - theirs) > 0.01 * theirs) {
      note(f, kSum, text("lpar ", p.partitionId, " ", mine, " instructions per cycle, its cores ", theirs));
    }
  }
}

// Waits for a sample published after `after`.
template <typename Sample>
bool nextSample(client::Connection& c, Sample& s, std::uint64_t after,
                int (*ask)(client::Connection&, std::int32_t&, Sample&, std::string&)) {
  return waitForSample<Sample>(c, s, ask, [&](const Sample& x) { return x.timestamp > after; }, 30s) == 0;
}

class SimInvariants : public testing::TestWithParam<Case> {};

TEST_P(SimInvariants, HoldOnEveryPassUnlessAFaultBreaksThem) {
  const Case& c = GetParam();
  SamplerAgent s(machineOf(c));
  ASSERT_TRUE(s.agent().serving());
  auto conn = s.logIn();
  client::SysInfo sys;
  std::int32_t rc = 0;
  std::string error;
  ASSERT_EQ(client::querySysInfo(*conn, rc, sys, error), 0) << error;
  ASSERT_EQ(rc, 0);

  Findings found;
  client::HpmcSample hpmc;
  client::DpurrSample dpurr;
  client::EcappSample ecapp;
  client::PartMetricsSample parts;
  client::BuzSample buz;
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    ASSERT_TRUE(nextSample(*conn, hpmc, hpmc.timestamp, client::queryHpmc)) << "pass " << pass;
    ASSERT_TRUE(nextSample(*conn, dpurr, dpurr.timestamp, client::queryDpurr)) << "pass " << pass;
    ASSERT_TRUE(nextSample(*conn, ecapp, ecapp.timestamp, client::queryEcapp)) << "pass " << pass;
    ASSERT_TRUE(nextSample(*conn, parts, parts.timestamp, client::queryPartMetrics)) << "pass " << pass;
    checkCores(c, hpmc, found);
    checkDpurr(dpurr, found);
    checkEcapp(ecapp, found);
    checkPartitions(c, parts, found);
    checkDedicated(sys, hpmc, parts, found);
    if (!c.quenby) {
      ASSERT_TRUE(nextSample(*conn, buz, buz.timestamp, client::queryBuz)) << "pass " << pass;
      checkBus(buz, found);
    }
  }
  for (const auto& [invariant, example] : found) ADD_FAILURE() << invariant << ": " << example;
}

INSTANTIATE_TEST_SUITE_P(Presets, SimInvariants, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ombrix::test
