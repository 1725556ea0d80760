// The wire records of the partition commands: configuration (202), counter
// groups (203, and the request of 207), Ethernet (204), disks (205) and
// processor time (206). The counted ones are also the layouts of their
// store records and of their samplers' work records. Shared by the agent
// and the client library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"
#include "protocol/sampler_records.h"
#include "protocol/store_sizes.h"
#include "protocol/tcount_limits.h"

namespace ombrix {

// Command 202; also the layout of the partition's configuration read at
// start-up.
struct P_LPARSTAT {
  Be32 length;  // 160 in an answer, 0 otherwise
  Be32 reserved4;
  Be64 timestamp;
  Be32 part_num;
  Be32 flags;
  Be32 ent_cap;  // entitled capacity in hundredths of a processor
  Be32 pool_act_cpus;
  char part_name[128];
};
static_assert(sizeof(P_LPARSTAT) == 160);
static_assert(offsetof(P_LPARSTAT, timestamp) == 8);
static_assert(offsetof(P_LPARSTAT, part_num) == 16);
static_assert(offsetof(P_LPARSTAT, flags) == 20);
static_assert(offsetof(P_LPARSTAT, ent_cap) == 24);
static_assert(offsetof(P_LPARSTAT, pool_act_cpus) == 28);
static_assert(offsetof(P_LPARSTAT, part_name) == 32);

inline constexpr std::uint32_t kLparShared = 0x80000000;
inline constexpr std::uint32_t kLparCapped = 0x40000000;
inline constexpr std::uint32_t kLparDonated = 0x20000000;

// Command 206. Percentages of the ticks between two readings.
struct P_VMSTAT {
  Be32 length;  // 48
  BeFloat ent_pct;
  BeFloat capped_pct;
  BeFloat uncapped_pct;
  BeFloat donated_pct;
  BeFloat idle_pct;
  Be64 timestamp;
  std::uint8_t reserved32[16];
};
static_assert(sizeof(P_VMSTAT) == kVmstatSize);
static_assert(offsetof(P_VMSTAT, ent_pct) == 4);
static_assert(offsetof(P_VMSTAT, idle_pct) == 20);
static_assert(offsetof(P_VMSTAT, timestamp) == 24);

// Command 205.
struct P_IOSTAT_ENTRY {
  Be32 length;   // 96
  Be32 type;     // 11
  BeFloat kbps;  // bytes read and written per second / 1000
  std::uint8_t reserved12[20];
  char name[64];
};
static_assert(sizeof(P_IOSTAT_ENTRY) == 96);
static_assert(offsetof(P_IOSTAT_ENTRY, kbps) == 8);
static_assert(offsetof(P_IOSTAT_ENTRY, name) == 32);

inline constexpr std::uint32_t kIostatEntryType = 11;
inline constexpr std::uint32_t kIostatMaxEntries = 4096;

struct P_IOSTAT {
  SampleHead head;  // count: ndisks
  P_IOSTAT_ENTRY entry[kIostatMaxEntries];
};
static_assert(sizeof(P_IOSTAT) == kIostatSize);

// Command 204. Bytes over the sampling period.
struct P_ENTSTAT_ENTRY {
  Be32 length;  // 112
  Be32 type;    // 10
  Be64 s;       // sent
  Be64 r;       // received
  std::uint8_t reserved24[24];
  char name[64];
};
static_assert(sizeof(P_ENTSTAT_ENTRY) == 112);
static_assert(offsetof(P_ENTSTAT_ENTRY, s) == 8);
static_assert(offsetof(P_ENTSTAT_ENTRY, r) == 16);
static_assert(offsetof(P_ENTSTAT_ENTRY, name) == 48);

inline constexpr std::uint32_t kEntstatEntryType = 10;
inline constexpr std::uint32_t kEntstatMaxEntries = 32;

struct P_ENTSTAT {
  SampleHead head;  // count: nifs
  P_ENTSTAT_ENTRY entry[kEntstatMaxEntries];
};
static_assert(sizeof(P_ENTSTAT) == kEntstatSize);

// Command 203: per group, the counts of its events.
struct P_TCOUNT_COUNTER {
  Be32 length;  // 16
  Be32 type;    // 8
  Be64 count;
};
static_assert(sizeof(P_TCOUNT_COUNTER) == 16);

struct P_TCOUNT_GROUP {
  Be32 length;    // 136
  Be32 type;      // 9
  char name[32];  // NUL-terminated only when shorter
  P_TCOUNT_COUNTER counter[kTcountCountersPerGroup];
};
static_assert(sizeof(P_TCOUNT_GROUP) == 136);
static_assert(offsetof(P_TCOUNT_GROUP, name) == 8);
static_assert(offsetof(P_TCOUNT_GROUP, counter) == 40);

inline constexpr std::uint32_t kTcountGroupType = 9;
inline constexpr std::uint32_t kTcountCounterType = 8;

struct P_TCOUNT {
  SampleHead head;  // count: ng; timestamp: end of the reading
  P_TCOUNT_GROUP entry[kTcountMaxGroups];
};
static_assert(sizeof(P_TCOUNT) == kTcountSize);

// The request record of command 207: the names of groups to add.
inline constexpr std::uint32_t kSetGroupsNameSize = 32;

struct P_SETGROUPS {
  Be32 length;
  Be32 count;
  char names[kTcountMaxGroups][kSetGroupsNameSize];
};
static_assert(sizeof(P_SETGROUPS) == 9608);
static_assert(offsetof(P_SETGROUPS, names) == 8);

}  // namespace ombrix
