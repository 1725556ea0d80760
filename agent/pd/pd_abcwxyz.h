// PD_ABCWXYZ: how busy the Fabricon links of every chip were between two
// polls: three links to chips of the same node (A, B, C) and four to other
// nodes (W, X, Y, Z), from the hypervisor's per-chip link and idle cycle
// counts, per chip and summed over the machine. A polling object on the
// shared machinery of agent/pd, owned by the bus utilisation sampler.
#pragma once

#include <cstdint>

#include "agent/pd/pd_bus.h"

namespace ombrix {

inline constexpr std::uint64_t kPdAbcwxyzBadMode = 0x18;

// A link's counts and utilisation; seven of them (A to Z) in every chip
// record, in the summing records and in the object's machine-wide sums.
struct PD_ABCWXYZ_LINK {
  std::uint8_t letter;  // 'A' to 'Z'
  std::uint8_t reserved1[7];
  std::uint64_t idleCycles;   // latest
  std::uint64_t totalCycles;  // latest
  std::uint64_t idleDelta;    // over the last period
  std::uint64_t cycleDelta;
  float utilisation;  // percent busy over the last period
  float utilisationSum;
  float utilisationAvg;
  std::uint8_t reserved52[12];
};
static_assert(sizeof(PD_ABCWXYZ_LINK) == 64);

struct PD_ABCWXYZ_CHIP {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_ABCWXYZ_CHIP"
  std::uint32_t active;
  std::uint32_t chipId;  // hardware chip id
  // 1 when the link counted in the first reading (an untrained link reads
  // all ones); the others are never taken.
  std::uint8_t trained[kPdLinkCount];
  PD_ABCWXYZ_LINK links[kPdLinkCount];
};

struct PD_ABCWXYZ_GUTS {
  char eyeCatcher[kPdEyeCatcherSize];  // "PD_ABCWXYZ_GUTS"
  // Two sets of readings that take turns: ABC and WXYZ of set 1 and set 2.
  Gpci abc[2];
  Gpci wxyz[2];
  PD_ABCWXYZ_CHIP summing[2];  // one per set: the sums over the chips
  std::uint32_t firstRead;
  float tbFrequency;
};

struct PD_ABCWXYZ {
  static constexpr PdTypeInfo kInfo{"PD_ABCWXYZ", "PD_ABCWXYZ_GUTS", "Abcwxyz", 0xC0, kTraceBuz, false,
                                    "Poll",       "pdAbcwxyzPoll"};

  char eyeCatcher[kPdEyeCatcherSize];
  const char* msg;
  std::uint64_t pollCount;  // polls that gave differences
  std::uint64_t firstTb;    // start of the first ABC call
  std::uint64_t latestTb;   // end of the latest WXYZ call
  std::uint64_t elapsedTb;  // from firstTb to the end of the latest ABC call
  float elapsedSecs;
  std::uint32_t chipCount;
  PD_ABCWXYZ_CHIP* chips;
  std::uint8_t linkPresent[kPdLinkCount];  // the link is trained on some chip
  PD_ABCWXYZ_LINK links[kPdLinkCount];     // machine-wide sums
  PdBackwards backwards;                   // of the last poll
  PD_ABCWXYZ_GUTS* guts;

  // Hooks of the shared machinery.
  static std::uint64_t init(PD_ABCWXYZ* object, PD_ABCWXYZ_GUTS* guts);
  static std::uint64_t read(PD_ABCWXYZ* object, PD_ABCWXYZ_GUTS* guts);
  static std::uint64_t validate(PD_ABCWXYZ* object, const char* operation);
  static void releaseResults(PD_ABCWXYZ* object);
  static void release(PD_ABCWXYZ_GUTS* guts);
  static void dump(PrintBuffer& pb, const char* title, const PD_ABCWXYZ* object);
};

// mode 0 is the only one. Takes the first reading, which only primes.
std::uint64_t pdAbcwxyzNew(PD_ABCWXYZ** reference, int mode);
// 0; 1 when the chips changed or a counter went backwards (the owner
// re-creates the object); a request's code; a validation code.
std::uint64_t pdAbcwxyzPoll(PD_ABCWXYZ* object);
std::uint64_t pdAbcwxyzDelete(PD_ABCWXYZ* object);

}  // namespace ombrix
