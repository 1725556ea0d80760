// The wire records of the system-wide samplers of partition metrics
// (command 33), entitled capacity (26), dedicated processor cycles (24) and
// core counters (23).
// Each is also the layout of its store record and of the sampler's work
// record. Shared by the agent and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/samplers/store_sizes.h"
#include "common/byteorder.h"

namespace ombrix {

// The head every counted sample record starts with. The length is 0 in the
// store and set by the handler to what it sends.
struct SampleHead {
  Be32 length;
  Be32 count;
  Be64 timestamp;  // timebase when the sample was published
};
static_assert(sizeof(SampleHead) == 16);

// Command 33.
struct S_PARTMETRICS_ENTRY {
  Be32 length;  // 128
  Be32 type;    // 17
  Be16 partitionId;
  Be16 interfaceVersion;
  Be32 reserved12;
  Be64 tbEntitled;
  Be64 numEntitles;
  Be64 tbWaitPhysProc;
  Be64 numWaitPhysProc;
  Be64 homeProc;
  Be64 homePrimAff;
  Be64 homeSecAff;
  Be64 remote;
  Be64 donate;
  Be64 instructions;
  Be64 cycles;
  std::uint8_t reserved104[24];
};
static_assert(sizeof(S_PARTMETRICS_ENTRY) == 128);
static_assert(offsetof(S_PARTMETRICS_ENTRY, partitionId) == 8);
static_assert(offsetof(S_PARTMETRICS_ENTRY, interfaceVersion) == 10);
static_assert(offsetof(S_PARTMETRICS_ENTRY, tbEntitled) == 16);
static_assert(offsetof(S_PARTMETRICS_ENTRY, homeProc) == 48);
static_assert(offsetof(S_PARTMETRICS_ENTRY, donate) == 80);
static_assert(offsetof(S_PARTMETRICS_ENTRY, instructions) == 88);
static_assert(offsetof(S_PARTMETRICS_ENTRY, cycles) == 96);

inline constexpr std::uint32_t kPartMetricsEntryType = 17;
inline constexpr std::uint32_t kPartMetricsMaxEntries = 1024;
// Partition ids above this are not recorded.
inline constexpr std::uint32_t kPartMetricsMaxLparId = 1024;

struct S_PARTMETRICS {
  SampleHead head;  // count: numlpars
  S_PARTMETRICS_ENTRY entry[kPartMetricsMaxEntries];
};
static_assert(sizeof(S_PARTMETRICS) == kPartMetricsSize);

// Command 26. Percentages of the elapsed time, 100 meaning all of it.
struct S_ECAPP_ENTRY {
  Be32 length;  // 48
  Be32 type;    // 6
  Be32 partitionId;
  BeFloat entitled;
  BeFloat capped;
  BeFloat uncapped;
  BeFloat donated;
  BeFloat idle;
  std::uint8_t reserved32[16];
};
static_assert(sizeof(S_ECAPP_ENTRY) == 48);
static_assert(offsetof(S_ECAPP_ENTRY, partitionId) == 8);
static_assert(offsetof(S_ECAPP_ENTRY, entitled) == 12);
static_assert(offsetof(S_ECAPP_ENTRY, idle) == 28);

inline constexpr std::uint32_t kEcappEntryType = 6;
inline constexpr std::uint32_t kEcappMaxEntries = 1024;

struct S_ECAPP {
  SampleHead head;
  S_ECAPP_ENTRY entry[kEcappMaxEntries];
};
static_assert(sizeof(S_ECAPP) == kEcappSize);

// Command 24.
struct S_DPURR_ENTRY {
  Be32 length;  // 64
  Be32 coreId;  // HW Processor Id
  Be64 cycles;  // Partition Cycles over the period
  std::uint8_t reserved16[48];
};
static_assert(sizeof(S_DPURR_ENTRY) == 64);
static_assert(offsetof(S_DPURR_ENTRY, cycles) == 8);

inline constexpr std::uint32_t kDpurrMaxEntries = 256;

struct S_DPURR {
  SampleHead head;  // count: ncores
  Be64 tbdelta;     // timebase between the ends of the two readings' calls
  S_DPURR_ENTRY entry[kDpurrMaxEntries];
};
static_assert(sizeof(S_DPURR) == kDpurrSize);
static_assert(offsetof(S_DPURR, entry) == 24);

// Command 23. Every counter is the difference over the period, except freq.
struct S_SYSHPMC0_ENTRY {
  Be32 length;  // 96
  Be32 coreid;
  Be64 hpmc1;    // PURR
  Be64 hpmc2;    // PURR, second form
  Be64 instr;    // instructions completed
  Be64 cycles;   // cycles run
  Be64 tb_tics;  // timebase ticks
  Be32 freq;     // current frequency in MHz
  std::uint8_t reserved52[44];
};
static_assert(sizeof(S_SYSHPMC0_ENTRY) == 96);
static_assert(offsetof(S_SYSHPMC0_ENTRY, coreid) == 4);
static_assert(offsetof(S_SYSHPMC0_ENTRY, hpmc1) == 8);
static_assert(offsetof(S_SYSHPMC0_ENTRY, hpmc2) == 16);
static_assert(offsetof(S_SYSHPMC0_ENTRY, instr) == 24);
static_assert(offsetof(S_SYSHPMC0_ENTRY, cycles) == 32);
static_assert(offsetof(S_SYSHPMC0_ENTRY, tb_tics) == 40);
static_assert(offsetof(S_SYSHPMC0_ENTRY, freq) == 48);

inline constexpr std::uint32_t kSysHpmcMaxEntries = 256;

struct S_SYSHPMC0 {
  SampleHead head;  // count: cores
  S_SYSHPMC0_ENTRY entry[kSysHpmcMaxEntries];
};
static_assert(sizeof(S_SYSHPMC0) == kSysHpmcSize);

}  // namespace ombrix
