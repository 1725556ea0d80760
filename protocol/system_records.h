// The records of the system-wide configuration commands: S_SYSINFO (command
// 22), S_HVMEM (command 30) and S_VIRTPROCINFO (command 31), as raw
// big-endian images. Shared by the agent and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

namespace ombrix {

// S_SYSINFO: a 68-byte header, then chip and core records. The store keeps
// room for kSysInfoMaxChips chips and kSysInfoMaxCores cores at fixed
// places; on the wire the cores follow the nchips chip records directly.
struct S_SYSINFO_HEADER {
  Be32 length;
  Be32 nnodes;
  // Needed to find the cores on the wire, which start at 68 + 112 * nchips: with 2 chips at byte
  // 292, not at the store's fixed 3652.
  Be32 nchips;
  Be32 ncores;
  Be32 npcpus;
  Be32 maxChipIndex;
  // The terminator takes one of the 32 bytes, so a serial has at most 31 characters.
  char serial[32];  // NUL-terminated
  std::uint8_t reserved[12];
};
// The fields add up to 24 + 32 + 12 = 68 bytes with no padding. Since the struct is the raw image
// that agent and client share, a new field has to come out of the reserved bytes, or every later
// record moves.
static_assert(sizeof(S_SYSINFO_HEADER) == 68);
static_assert(offsetof(S_SYSINFO_HEADER, maxChipIndex) == 20);
static_assert(offsetof(S_SYSINFO_HEADER, serial) == 24);

struct S_SYSINFO_CHIP {
  Be32 length;  // 112
  Be32 type;    // 1
  Be32 physicalId;
  Be32 hardwareId;
  Be32 fabricId;
  Be32 nodeId;
  // An OR of the kBus bits below: a chip with buses A and X and memory controller 0 attached has
  // 0x80000000 + 0x08000000 + 0x00100000 = 0x88100000.
  Be32 busFlags;
  std::uint8_t abcWidth;   // a/a0 bus width, bytes
  std::uint8_t wxyzWidth;  // x bus width, bytes
  std::uint8_t gxWidth;
  std::uint8_t mcWidth;
  // The number in a reserved field's name is its byte offset in the record, so the name has to
  // change when bytes are taken from its front. The last one starts at 51 and its 61 bytes fill
  // the record to 112.
  std::uint8_t reserved32;
  std::uint8_t phbWidth;
  std::uint8_t reserved34[10];
  // The seven endpoints follow the order of the flags kBusA to kBusZ, one byte each at offsets 44
  // to 50.
  std::uint8_t aEndpoint;  // a/a0 .. c/a2: nodes
  std::uint8_t bEndpoint;
  std::uint8_t cEndpoint;
  std::uint8_t wEndpoint;  // w/x0 .. z/x3: chips
  std::uint8_t xEndpoint;
  std::uint8_t yEndpoint;
  std::uint8_t zEndpoint;
  std::uint8_t reserved51[61];
};
static_assert(sizeof(S_SYSINFO_CHIP) == 112);
static_assert(offsetof(S_SYSINFO_CHIP, busFlags) == 24);
static_assert(offsetof(S_SYSINFO_CHIP, abcWidth) == 28);
static_assert(offsetof(S_SYSINFO_CHIP, phbWidth) == 33);
static_assert(offsetof(S_SYSINFO_CHIP, aEndpoint) == 44);
static_assert(offsetof(S_SYSINFO_CHIP, zEndpoint) == 50);

struct S_SYSINFO_CORE {
  Be32 length;  // 92
  Be32 type;    // 2
  Be32 pir;
  Be32 nodeId;
  Be32 moduleId;
  Be32 chipId;
  Be32 coreId;
  Be32 logicalId;
  Be32 state;
  // Four bytes wide here, while the partition entries of S_HVMEM and S_VIRTPROCINFO carry the id
  // in two.
  Be32 lparId;
  Be32 nominalMhz;
  Be32 currentMhz;
  Be32 primaryDomain;
  Be32 secondaryDomain;
  std::uint8_t reserved[36];
};
static_assert(sizeof(S_SYSINFO_CORE) == 92);
static_assert(offsetof(S_SYSINFO_CORE, lparId) == 36);
static_assert(offsetof(S_SYSINFO_CORE, secondaryDomain) == 52);

inline constexpr std::uint32_t kSysInfoMaxChips = 32;
inline constexpr std::uint32_t kSysInfoMaxCores = 256;
inline constexpr std::uint32_t kSysInfoChipType = 1;
inline constexpr std::uint32_t kSysInfoCoreType = 2;

// The store layout.
struct S_SYSINFO {
  S_SYSINFO_HEADER header;
  // All 32 chip slots are present whatever nchips says, so the cores start at 68 + 32 * 112 =
  // 3652. With fewer chips the used part is not contiguous and cannot be sent as one block.
  S_SYSINFO_CHIP chips[kSysInfoMaxChips];
  S_SYSINFO_CORE cores[kSysInfoMaxCores];
};
// The same number as kSysInfoSize in store_sizes.h, which is not included here: a change to either
// limit or record size has to be made there too.
static_assert(sizeof(S_SYSINFO) == 27204);
static_assert(offsetof(S_SYSINFO, chips) == 68);
static_assert(offsetof(S_SYSINFO, cores) == 3652);

// Length of the record on the wire.
constexpr std::uint32_t sysInfoWireLength(std::uint32_t nchips, std::uint32_t ncores) {
  // The counts are used as given. Two chips and 16 cores make 68 + 224 + 1472 = 1764 bytes; counts
  // within the two limits never exceed sizeof(S_SYSINFO).
  return sizeof(S_SYSINFO_HEADER) + sizeof(S_SYSINFO_CHIP) * nchips + sizeof(S_SYSINFO_CORE) * ncores;
}

// Bus flags of a chip record ("bus attached").
inline constexpr std::uint32_t kBusA = 0x80000000;
inline constexpr std::uint32_t kBusB = 0x40000000;
inline constexpr std::uint32_t kBusC = 0x20000000;
inline constexpr std::uint32_t kBusW = 0x10000000;
inline constexpr std::uint32_t kBusX = 0x08000000;
inline constexpr std::uint32_t kBusY = 0x04000000;
inline constexpr std::uint32_t kBusZ = 0x02000000;
inline constexpr std::uint32_t kBusGx0 = 0x01000000;
inline constexpr std::uint32_t kBusGx1 = 0x00800000;
// The bits are not consecutive: 0x00400000 and 0x00200000 are skipped before this group, and
// 0x00010000 and 0x00008000 after it, so a flag cannot be computed by shifting kBusA by a running
// index.
inline constexpr std::uint32_t kBusMc0 = 0x00100000;
inline constexpr std::uint32_t kBusMc1 = 0x00080000;
inline constexpr std::uint32_t kBusMc2 = 0x00040000;
inline constexpr std::uint32_t kBusMc3 = 0x00020000;
inline constexpr std::uint32_t kBusPhb0 = 0x00004000;
inline constexpr std::uint32_t kBusPhb1 = 0x00002000;
inline constexpr std::uint32_t kBusPhb2 = 0x00001000;

// S_HVMEM: header, num_domain domain entries, num_hvmem partition entries
// each followed by its placements.
struct S_HVMEM {
  Be32 length;
  // The first partition entry lies 16 + 48 * num_domain bytes into the record, at 112 for two
  // domains.
  Be32 num_domain;
  Be32 num_hvmem;
  Be32 reserved;
};
static_assert(sizeof(S_HVMEM) == 16);

struct S_HVMEM_DOMAIN {
  Be32 length;  // 48
  Be32 type;    // 12
  Be16 primaryDomain;
  Be16 secondaryDomain;
  Be32 procTotalUnits;
  Be32 procDedicatedUnitsFree;
  Be32 procSharedUnitsFree;
  Be32 memoryTotalLmbs;
  Be32 memoryFreeLmbs;
  Be32 numLpars;
  std::uint8_t reserved[12];
};
static_assert(sizeof(S_HVMEM_DOMAIN) == 48);
static_assert(offsetof(S_HVMEM_DOMAIN, procTotalUnits) == 12);
static_assert(offsetof(S_HVMEM_DOMAIN, numLpars) == 32);

struct S_HVMEM_LPAR {
  // Counts the placements that follow as well, so adding it to the entry's start reaches the next
  // partition: with 3 domains 32 + 144 = 176.
  Be32 length;  // 32 + 48 * numDomains
  Be32 type;    // 13
  Be16 lparId;
  Be16 assignmentOrder;
  Be16 numDomains;
  std::uint8_t spread;
  std::uint8_t score;
  std::uint8_t reserved[16];
};
static_assert(sizeof(S_HVMEM_LPAR) == 32);
static_assert(offsetof(S_HVMEM_LPAR, numDomains) == 12);
static_assert(offsetof(S_HVMEM_LPAR, score) == 15);

struct S_HVMEM_PLACEMENT {
  Be32 length;  // 48
  Be32 type;    // 14
  Be16 primaryDomain;
  Be16 secondaryDomain;
  Be32 dedicatedProcUnits;
  Be32 memUnitsDefault;
  Be32 memUnitsRes1;
  Be32 memUnitsRes2;
  Be32 memUnits16GbPages;
  std::uint8_t reserved[16];
};
static_assert(sizeof(S_HVMEM_PLACEMENT) == 48);
static_assert(offsetof(S_HVMEM_PLACEMENT, dedicatedProcUnits) == 12);
static_assert(offsetof(S_HVMEM_PLACEMENT, memUnits16GbPages) == 28);

inline constexpr std::uint32_t kHvmemDomainType = 12;
inline constexpr std::uint32_t kHvmemLparType = 13;
inline constexpr std::uint32_t kHvmemPlacementType = 14;
inline constexpr std::uint32_t kHvmemMaxDomains = 32;
inline constexpr std::uint32_t kHvmemMaxLpars = 1024;
inline constexpr std::uint32_t kHvmemMaxPlacements = 32;
// The largest record: every domain, and every partition with all its placements, 16 + 1536 + 1568
// * 1024 bytes. Partition entries vary in length, so there is no struct for the whole as S_SYSINFO
// has.
inline constexpr std::size_t kHvmemBufferSize =
    sizeof(S_HVMEM) + sizeof(S_HVMEM_DOMAIN) * kHvmemMaxDomains +
    (sizeof(S_HVMEM_LPAR) + sizeof(S_HVMEM_PLACEMENT) * kHvmemMaxPlacements) * kHvmemMaxLpars;
static_assert(kHvmemBufferSize == 1607184);

// S_VIRTPROCINFO: header, numlpars partition groups each followed by its
// virtual processors.
struct S_VIRTPROCINFO {
  Be32 length;
  Be32 numlpars;
  std::uint8_t reserved[8];
};
static_assert(sizeof(S_VIRTPROCINFO) == 16);

struct S_VIRTPROC_LPAR {
  // Covers the group's processors too and so leads to the next group: 4 processors give 48 + 128 =
  // 176.
  Be32 length;  // 48 + 32 * numVirtProcs
  Be32 type;    // 16
  Be16 lparId;
  std::uint8_t reserved10[2];
  Be32 numVirtProcs;
  std::uint8_t reserved16[32];
};
static_assert(sizeof(S_VIRTPROC_LPAR) == 48);
static_assert(offsetof(S_VIRTPROC_LPAR, numVirtProcs) == 12);

struct S_VIRTPROC {
  Be32 length;  // 32
  Be32 type;    // 15
  Be16 virtProcIndex;
  Be16 homeProcessor;
  Be16 homePrimaryDomain;
  Be16 homeSecondaryDomain;
  std::uint8_t reserved[16];
};
static_assert(sizeof(S_VIRTPROC) == 32);
static_assert(offsetof(S_VIRTPROC, homeSecondaryDomain) == 14);

// The group has the higher number and its member the lower, the reverse of the S_HVMEM partition
// (13) and placement (14).
inline constexpr std::uint32_t kVirtProcLparType = 16;
inline constexpr std::uint32_t kVirtProcType = 15;
inline constexpr std::uint32_t kVirtProcMaxLpars = 1024;
inline constexpr std::uint32_t kVirtProcMaxPerLpar = 256;
// Room for 1024 groups of 48 + 32 * 256 = 8240 bytes after the 16-byte header, about 8 MB in all.
inline constexpr std::size_t kVirtProcInfoBufferSize =
    sizeof(S_VIRTPROCINFO) + (sizeof(S_VIRTPROC_LPAR) + sizeof(S_VIRTPROC) * kVirtProcMaxPerLpar) * kVirtProcMaxLpars;
static_assert(kVirtProcInfoBufferSize == 0x80C010);

}  // namespace ombrix
