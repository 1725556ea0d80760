// PD_MC: how busy the memory controllers (MC0, MC1) of every chip were
// between two polls: the shares of reads and writes in the frames of the
// period, from the hypervisor's per-controller counts. A polling object on
// the shared machinery of agent/pd, owned by the bus utilisation sampler.
#pragma once

#include <cstdint>

#include "agent/pd/pd_bus.h"

namespace ombrix {

inline constexpr std::uint64_t kPdMcBadMode = 0x18;

// A controller's counts and shares; also a chip's sums ("TOC") and the
// object's ("TOT"), whose percentages run on over every poll.
struct PD_MC_STATS {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_MC_STATS 0", "PD_MC_STATS 1", "PD_MC_STATS TOC", "PD_MC_STATS TOT"
  std::uint32_t active;                // configured in the first reading
  std::uint64_t frames;
  std::uint64_t reads;
  std::uint64_t writes;
  std::uint64_t totalCycles;
  std::uint64_t framesDelta;
  std::uint64_t readsDelta;
  std::uint64_t writesDelta;
  std::uint64_t cyclesDelta;
  float framesPct;  // 100
  float readsPct;
  float writesPct;
  float busyPct;  // reads and writes
};

struct PD_MC_CHIP {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_MC_CHIP"
  std::uint32_t active;
  std::uint32_t chipId;
  std::uint32_t controllerCount;
  PD_MC_STATS* controllers;  // controllerCount of them, then the chip's sums
  PD_MC_STATS* total;
};

struct PD_MC_GUTS {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_MC_GUTS"
  Gpci gpci[2];                        // readings in turn
  std::uint32_t firstRead;
  float tbFrequency;
};

struct PD_MC {
  static constexpr PdTypeInfo kInfo{"PD_MC", "PD_MC_GUTS", "Mc", 0xF0, kTraceBuz, false, "Poll", "pdMcPoll"};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;
  std::uint64_t pollCount;
  std::uint64_t firstTb;
  std::uint64_t latestTb;
  std::uint64_t elapsedTb;
  float elapsedSecs;
  std::uint32_t chipCount;
  PD_MC_CHIP* chips;
  PD_MC_STATS* total;
  PdBackwards backwards;  // of the last poll
  PD_MC_GUTS* guts;

  // The reading shared with PD_IO (pd_controller.h).
  using Element = BusMCLinksByChipTypeData;
  static constexpr const char* kReader = "pdMcPoll";
  static constexpr const char* kTaker = "_pdMcPoll";
  static constexpr const char* kFetchFailure = "pdMcPoll- Failuring fetching Memory Controller frame data";
  static constexpr const char* kChipName = "PD_MC_CHIP";
  static constexpr const char* kStatsName = "PD_MC_STATS";
  static void initChip(PD_MC* object, PD_MC_CHIP& chip, const Element& e);
  static bool forward(PD_MC* object, const PD_MC_CHIP& chip, const Element& prior, const Element& latest,
                      std::uint32_t position);
  static void take(PD_MC* object, PD_MC_CHIP& chip, const Element* prior, const Element& latest,
                   std::uint32_t position);
  static void traceReadings(const Gpci& prior, const Gpci& latest);

  // Hooks of the shared machinery.
  static std::uint64_t init(PD_MC* object, PD_MC_GUTS* guts);
  static std::uint64_t read(PD_MC* object, PD_MC_GUTS* guts);
  static std::uint64_t validate(PD_MC* object, const char* operation);
  static void releaseResults(PD_MC* object);
  static void release(PD_MC_GUTS* guts);
  static void dump(PrintBuffer& pb, const char* title, const PD_MC* object);
};

// mode 0 is the only one. Takes the first reading, which only primes.
std::uint64_t pdMcNew(PD_MC** reference, int mode);
// 0; 1 when the chips changed or a counter went backwards (the owner
// re-creates the object); a request's code; 0xF016 for an invalid object.
std::uint64_t pdMcPoll(PD_MC* object);
std::uint64_t pdMcDelete(PD_MC* object);

}  // namespace ombrix
