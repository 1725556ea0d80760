// The simulated machine: topology, partitions, 24x7 catalog groups and
// injected faults, as loaded from a machine file. A Machine is immutable once
// loaded; the engine swaps in a new one when the file changes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_counters.h"

namespace ombrix::sim {

enum class Generation { Marlo, MarloPlus, Quenby };

// Counters of each element kind, in CounterSet order.
enum PartitionCounter : std::uint16_t {
  kPcEntitled, kPcCapped, kPcUncapped, kPcDonated, kPcIdle, kPcInstructions, kPcHypCycles,
  kPcTbWaitEnt, kPcCountWaitEnt, kPcTbWaitPhys, kPcCountWaitPhys, kPcHomeProcDisp,
  kPcHomePriDisp, kPcHomeSecDisp, kPcRemoteDisp, kPcDedDonateDisp, kPcCount
};
enum CoreCounter : std::uint16_t {
  kCcPartitionCycles, kCcPurr, kCcRunCyclesAny, kCcRunCycles, kCcInstructions, kCcPurrUser,
  kCcPurrKernel, kCcIdlePurr, kCcCount
};
// Links: total then idle A, B, C; total then idle W, X, Y, Z. Memory
// controllers: frames, reads, writes, cycles. I/O controllers: the ten
// counts of the record in its order.
enum ChipCounter : std::uint16_t {
  kChTotalAbc = 0, kChIdleA = 1, kChTotalWxyz = 4, kChIdleW = 5, kChMc = 9,
  kChGx = kChMc + 8, kChCount = kChGx + 20
};

std::string_view generationName(Generation g);

// Fabric links in element order: A, B, C (same node), W, X, Y, Z (other nodes).
inline constexpr int kLinkCount = 7;
inline constexpr std::string_view kLinkLetters = "ABCWXYZ";

struct SimLink {
  bool active = false;   // connected (flag in the bus topology element)
  bool trained = false;  // counts; an untrained link reports all-ones idle counts
  std::uint8_t cnxnId = 0;
  double utilisation = 0;
  bool steady = false;  // busy at exactly its utilisation, without the activity's swings
  std::int32_t line = -1;  // its load line when a scenario names it
};

struct SimController {
  bool configured = false;
  double utilisation = -1;  // mean busy share as stated; negative: from the partitions' traffic
};

struct SimChip {
  std::uint32_t hwChipId = 0;
  std::uint32_t ordinal = 0;  // position in the chip list: the physical chip index
  std::uint32_t node = 0;
  std::uint32_t module = 0;
  std::uint32_t fabricChipId = 0;
  std::array<SimLink, kLinkCount> links{};
  bool abcWidth4 = false;
  bool wxyzWidth4 = false;
  std::array<SimController, 4> mc{};  // MC2 and MC3 exist on Quenby only (flags)
  std::array<SimController, 2> gx{};  // Marlo-class I/O controllers
  std::array<bool, 3> phb{};          // Quenby host bridges
  std::uint32_t memoryLmbs = 0;
  CounterSet counters;                // bus counters, see ChipCounter
};

struct SimCore {
  std::uint32_t physIndex = 0;
  std::uint32_t hwProcId = 0;
  std::uint32_t chip = 0;  // index into Machine::chips
  std::uint8_t state = 0;
  std::uint16_t owner = 0xFFFF;
  std::uint16_t logicalIndex = 0;
  std::uint32_t pir = 0;
  std::uint32_t nominalMHz = 0;
  std::uint32_t currentMHz = 0;
  double busy = -1;  // an override's share of the time it runs, outside the partitions' model
  double ipc = 1;    // instructions per cycle under such an override
  CounterSet counters;  // see CoreCounter
};

struct SimDomainEntry {
  std::uint32_t chip = 0;  // index into Machine::chips
  std::uint32_t procUnits = 0;
  std::uint32_t memLmbs = 0;
};

struct SimPartition {
  std::uint16_t id = 0;
  std::string name;
  bool shared = true;
  bool capped = false;
  bool donating = false;
  double entitlement = 0;  // processor units
  double share = 0;        // share of the entitlement it runs at
  std::uint16_t virtualProcessors = 0;
  std::uint16_t maxVirtualProcessors = 0;
  std::uint32_t memoryLmbs = 0;
  std::uint32_t weight = 128;
  std::uint16_t assignmentOrder = 0;
  std::uint8_t spread = 1;
  std::uint8_t score = 100;
  std::uint32_t homeChip = 0;  // index into Machine::chips
  std::vector<std::uint32_t> cores;  // dedicated cores, indexes into Machine::cores
  // The workload: instructions per cycle, the memory and I/O controller
  // share each busy processor unit drives, dispatches per busy processor
  // unit and second, waits per virtual processor and second.
  double ipc = 0;
  double memoryTraffic = 0.06;
  double ioTraffic = 0.04;
  double dispatchesPerSecond = 1000;
  double entitlementWaits = -1;  // derived when negative
  double processorWaits = -1;
  double level = 0;           // processor units it uses on average
  double limit = 0;           // and at most
  std::uint32_t line = 0;     // its load line: the processor units it uses over time
  std::vector<std::uint32_t> runCores;  // cores its load is spread over, evenly
  std::vector<SimDomainEntry> domains;
  CounterSet counters;  // see PartitionCounter
};

struct SimVirtualProc {
  std::uint16_t lp = 0;
  std::uint16_t vp = 0;
  std::uint16_t homeProc = 0;
  std::uint16_t homeChip = 0;
  std::uint16_t homeNode = 0;
};

struct SimDomain {
  std::uint16_t primary = 0;    // chip
  std::uint16_t secondary = 0;  // node
  std::uint32_t procTotalUnits = 0;
  std::uint32_t procDedicatedFree = 0;
  std::uint32_t procSharedFree = 0;
  std::uint32_t memTotal = 0;
  std::uint32_t memFree = 0;
  std::uint32_t numLps = 0;
};

// Where one 64-bit word of a 24x7 group comes from.
enum class WordSource : std::uint8_t {
  Timebase,     // the timebase
  Timebase32,   // 32 MHz cycles
  Frequency,    // current core frequency in Hz (a level, not a count)
  CoreCounter,  // CoreCounter index
  ChipCounter,  // ChipCounter index
  Generic,      // seeded counter of its own
};

struct SimGroupWord {
  WordSource source = WordSource::Generic;
  std::uint16_t index = 0;
  std::string event;
  std::string description;
};

struct SimGroup {
  std::string name;
  std::string description;
  std::string detailed;
  bool chipDomain = false;
  std::uint16_t dataOffs = 0;
  std::uint16_t dataSize = 0;
  std::vector<SimGroupWord> words;
  std::uint64_t nameHash = 0;  // seeds its generic counters
};

// Targets of a fault.
inline constexpr std::uint32_t kTargetAnyGpci = 0xFFFFFFFF;
inline constexpr std::uint32_t kTarget24x7Data = 0x10000;
inline constexpr std::uint32_t kTarget24x7Catalog = 0x10001;
inline constexpr std::uint32_t kTarget24x7CatalogLaterPage = 0x10002;  // reads of pages after 0

// True when a fault or the call clock aimed at `wanted` applies to a call
// of `target`.
inline bool targetMatches(std::uint32_t wanted, std::uint32_t target) noexcept {
  return wanted == target || (wanted == kTargetAnyGpci && target < kTarget24x7Data);
}

enum class FaultKind {
  ReturnCode,            // answer with `code`
  EmptyPartial,          // buffer-too-small with no element
  Backwards,             // counters read lower than before
  Oversize,              // version-3 answer claiming count x elementSize bytes
  CatalogVersionChange,  // the catalog version moves on at a page read
  FewerElements,         // the answer leaves out its last `count` elements
};

struct SimFault {
  FaultKind kind = FaultKind::ReturnCode;
  std::uint32_t target = kTargetAnyGpci;
  std::uint64_t code = 0;
  std::uint64_t skip = 0;    // matching calls that pass before the fault applies
  std::int64_t times = -1;   // applications; -1: without end
  std::uint16_t count = 100;
  std::uint16_t elementSize = 48;
};

// A clock that moves with the calls of a process instead of with time, so
// that a test knows the time of every reading of another process: the k-th
// call of `target` (from 0) sees start + (k / every) * step, any other call
// the time of the last such call (start before the first).
struct SimCallClock {
  bool set = false;
  std::uint64_t start = 0;
  std::uint64_t step = 0;
  std::uint32_t target = kTargetAnyGpci;
  std::uint64_t every = 1;
};

struct Machine {
  std::string path;
  Generation generation = Generation::Quenby;
  std::uint32_t pvr = 0;
  std::uint8_t interfaceVersion = 0;
  bool allowedPerfData = true;
  bool expandedRequestsValid = true;
  bool gaRequestsValid = true;
  bool deviceMissing = false;
  std::uint64_t seed = 0;
  std::string systemId;
  std::uint32_t threadsPerCore = 8;
  std::uint32_t nodes = 0;
  std::uint32_t chipsPerNode = 0;
  double poolUse = 0;  // busy share of the shared pool's cores
  std::vector<LoadLine> lines;  // partitions' loads and scenario-driven links
  std::string scenarioText;     // the scenario as written; a reload with the same one plays on
  std::uint64_t scenarioStart = 0;
  std::vector<SimChip> chips;
  std::vector<SimCore> cores;            // by physical index
  std::vector<std::uint32_t> coresById;  // installed cores by hardware id (24x7 order)
  std::vector<SimPartition> partitions;  // by id
  std::vector<SimVirtualProc> vps;       // by (lp, vp)
  std::vector<SimDomain> domains;        // by primary domain
  std::vector<SimGroup> groups;
  std::uint64_t catalogVersion = 1;
  std::vector<std::uint8_t> catalog;     // all pages
  std::uint64_t configInstance = 1;
  std::vector<SimFault> faults;
  // Matching calls seen per fault, and catalog version steps taken.
  std::unique_ptr<std::atomic<std::uint64_t>[]> faultSeen;
  mutable std::atomic<std::uint64_t> catalogBumps{0};
  SimCallClock callClock;
  mutable std::atomic<std::uint64_t> clockCalls{0};  // calls of its target seen

  const SimPartition* partition(std::uint16_t id) const;
};

// Parses a machine file's text. Returns 0, or 1 with a message in error.
int parseMachine(std::string_view text, Machine& out, std::string& error);

// Reads and parses a machine file.
int loadMachine(const std::string& path, Machine& out, std::string& error);

// Builds the counter anchors of `next` at time `now`, carrying on every
// counter of `prev` whose element survives, so that a reload never makes a
// counter jump back. prev may be null (first load).
void anchorCounters(const Machine* prev, Machine& next, std::uint64_t now);

// Builds the 24x7 catalog pages of a machine (done by the loader).
void buildCatalog(Machine& m);

}  // namespace ombrix::sim
