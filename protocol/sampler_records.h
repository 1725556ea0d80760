// The wire records of the system-wide samplers of partition metrics
// (command 33), entitled capacity (26), bus utilisation (25), dedicated
// processor cycles (24) and core counters (23).
// Each is also the layout of its store record and of the sampler's work
// record. Shared by the agent and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"
#include "protocol/store_sizes.h"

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

// Command 25. Per chip, how busy its buses were in percent (0 to 100): the
// seven fabric links, the I/O controllers GX0 and GX1 inbound and outbound
// with their bandwidth in MB/s, and the memory controllers MC0 and MC1.
// Each part of an entry starts with its length and kind.
struct S_BUZ_ENTRY {
  Be32 length;  // 160
  Be32 type;    // 5
  Be32 chipId;
  Be32 fabricLength;  // 16
  Be32 fabricKind;    // 2
  std::uint8_t linkA, linkB, linkC, linkW, linkX, linkY, linkZ;
  std::uint8_t reserved27;
  Be32 ioInLength;  // 20
  Be32 ioInKind;    // 3
  std::uint8_t gxIn0, gxIn1;
  std::uint8_t reserved38[2];
  Be16 gxIn0Bandwidth, gxIn1Bandwidth;
  std::uint8_t reserved44[4];
  Be32 ioOutLength;  // 20
  Be32 ioOutKind;    // 3
  std::uint8_t gxOut0, gxOut1;
  std::uint8_t reserved58[2];
  Be16 gxOut0Bandwidth, gxOut1Bandwidth;
  std::uint8_t reserved64[4];
  Be32 memoryLength;  // 12
  Be32 memoryKind;    // 4
  std::uint8_t mc0, mc1;
  std::uint8_t reserved78[82];
};
static_assert(sizeof(S_BUZ_ENTRY) == 160);
static_assert(offsetof(S_BUZ_ENTRY, chipId) == 8);
static_assert(offsetof(S_BUZ_ENTRY, fabricLength) == 12);
static_assert(offsetof(S_BUZ_ENTRY, linkA) == 20);
static_assert(offsetof(S_BUZ_ENTRY, linkZ) == 26);
static_assert(offsetof(S_BUZ_ENTRY, ioInLength) == 28);
static_assert(offsetof(S_BUZ_ENTRY, gxIn0) == 36);
static_assert(offsetof(S_BUZ_ENTRY, gxIn0Bandwidth) == 40);
static_assert(offsetof(S_BUZ_ENTRY, ioOutLength) == 48);
static_assert(offsetof(S_BUZ_ENTRY, gxOut0) == 56);
static_assert(offsetof(S_BUZ_ENTRY, gxOut1Bandwidth) == 62);
static_assert(offsetof(S_BUZ_ENTRY, memoryLength) == 68);
static_assert(offsetof(S_BUZ_ENTRY, mc0) == 76);

inline constexpr std::uint32_t kBuzEntryType = 5;
inline constexpr std::uint32_t kBuzFabricKind = 2;
inline constexpr std::uint32_t kBuzIoKind = 3;
inline constexpr std::uint32_t kBuzMemoryKind = 4;
inline constexpr std::uint32_t kBuzFabricLength = 16;
inline constexpr std::uint32_t kBuzIoLength = 20;
inline constexpr std::uint32_t kBuzMemoryLength = 12;
static_assert(offsetof(S_BUZ_ENTRY, ioInLength) - offsetof(S_BUZ_ENTRY, fabricLength) == kBuzFabricLength);
static_assert(offsetof(S_BUZ_ENTRY, ioOutLength) - offsetof(S_BUZ_ENTRY, ioInLength) == kBuzIoLength);
static_assert(offsetof(S_BUZ_ENTRY, reserved78) + 2 - offsetof(S_BUZ_ENTRY, memoryLength) == kBuzMemoryLength);
inline constexpr std::uint32_t kBuzMaxEntries = 32;

struct S_BUZ {
  SampleHead head;  // count: chips
  S_BUZ_ENTRY entry[kBuzMaxEntries];
};
static_assert(sizeof(S_BUZ) == kBuzSize);

}  // namespace ombrix
