// PD_IO: how busy the I/O (GX) controllers of every chip were between two
// polls, inbound and outbound: each count's share of the bus cycles of the
// period, from the hypervisor's per-controller counts. A polling object on
// the shared machinery of agent/pd, owned by the bus utilisation sampler.
#pragma once

#include <cstdint>

#include "agent/pd/pd_bus.h"

namespace ombrix {

inline constexpr std::uint64_t kPdIoBadMode = 0x1A;

// One direction of a controller: latest counts, differences, and each
// difference's share of the bus cycles in percent (busPct is 100).
struct PD_IO_DIRECTION {
  std::uint64_t addrCycles;
  std::uint64_t dataCycles;
  std::uint64_t busCycles;
  std::uint64_t retries;
  std::uint64_t totalCycles;
  std::uint64_t addrDelta;
  std::uint64_t dataDelta;
  std::uint64_t busDelta;
  std::uint64_t retriesDelta;
  std::uint64_t totalDelta;
  float addrPct;
  float dataPct;
  float busPct;
  float retriesPct;
  float totalPct;
};

// A controller; also a chip's sums ("TOC") and the object's ("TOT"), whose
// percentages run on over every poll.
struct PD_IO_CNTRLR {
  // "PD_IO_CNTRLR 0", "PD_IO_CNTRLR 1", "PD_IO_CNTRLR TOC", "PD_IO_CNTRLR TOT"
  // (the sums fill the field; active, 0 in them, ends the text).
  char eyeCatcher[kPdEyeCatcherSize];
  std::uint32_t active;  // inbound cycles counted in the first reading
  PD_IO_DIRECTION in;
  PD_IO_DIRECTION out;
};

struct PD_IO_CHIP {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_IO_CHIP"
  std::uint32_t active;
  std::uint32_t chipId;
  std::uint32_t activeControllers;
  std::uint32_t controllerCount;
  PD_IO_CNTRLR* controllers;  // controllerCount of them, then the chip's sums
  PD_IO_CNTRLR* total;
};

struct PD_IO_GUTS {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_IO_GUTS"
  Gpci gpci[2];                        // readings in turn
  std::uint32_t firstRead;
  float tbFrequency;
};

struct PD_IO {
  static constexpr PdTypeInfo kInfo{"PD_IO", "PD_IO_GUTS", "Io", 0xC2, kTraceBuz, false, "Poll", "_pdIoPollGpci"};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;
  std::uint64_t pollCount;
  std::uint64_t firstTb;
  std::uint64_t latestTb;
  std::uint64_t elapsedTb;
  float elapsedSecs;
  std::uint32_t activeControllers;
  std::uint32_t chipCount;
  PD_IO_CHIP* chips;
  PD_IO_CNTRLR* total;
  PdBackwards backwards;  // of the last poll
  PD_IO_GUTS* guts;

  // The reading shared with PD_MC (pd_controller.h).
  using Element = BusGXLinksByChipTypeData;
  static constexpr const char* kReader = "_pdIoPollGpci";
  static constexpr const char* kTaker = "_pdIoPollGpci";
  static constexpr const char* kFetchFailure = "_pdIoPollGpci- Failuring fetching io controller counter data";
  static constexpr const char* kChipName = "PD_IO_CHIP";
  static constexpr const char* kStatsName = "PD_IO_CNTRLR";
  static void initChip(PD_IO* object, PD_IO_CHIP& chip, const Element& e);
  static bool forward(PD_IO* object, const PD_IO_CHIP& chip, const Element& prior, const Element& latest,
                      std::uint32_t position);
  static void take(PD_IO* object, PD_IO_CHIP& chip, const Element* prior, const Element& latest,
                   std::uint32_t position);
  static void traceReadings(const Gpci& prior, const Gpci& latest);

  // Hooks of the shared machinery.
  static std::uint64_t init(PD_IO* object, PD_IO_GUTS* guts);
  static std::uint64_t read(PD_IO* object, PD_IO_GUTS* guts);
  static std::uint64_t validate(PD_IO* object, const char* operation);
  static void releaseResults(PD_IO* object);
  static void release(PD_IO_GUTS* guts);
  static void dump(PrintBuffer& pb, const char* title, const PD_IO* object);
};

// mode 0 is the only one. Takes the first reading, which only primes.
std::uint64_t pdIoNew(PD_IO** reference, int mode);
// 0; 1 when the chips changed or a counter went backwards (the owner
// re-creates the object); a request's code; 0xC216 for an invalid object.
std::uint64_t pdIoPoll(PD_IO* object);
std::uint64_t pdIoDelete(PD_IO* object);

}  // namespace ombrix
