// The partition commands as a client sees them: the configuration (202),
// processor time (206), disks (205), Ethernet (204) and counter groups
// (203) decoded into host values with their fields, and the addition of
// counter groups (207).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "client/ombrix_client.h"
#include "client/record_fields.h"
#include "protocol/partition_records.h"

namespace ombrix::client {

struct LparStat {
  std::uint32_t length = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t partNum = 0;
  std::uint32_t flags = 0;
  std::uint32_t entCap = 0;  // hundredths of a processor
  std::uint32_t poolActCpus = 0;
  std::string partName;
};

struct VmStat {
  std::uint32_t length = 0;
  float entitled = 0, capped = 0, uncapped = 0, donated = 0, idle = 0;
  std::uint64_t timestamp = 0;
};

struct IostatDisk {
  std::string name;
  float kbps = 0;
};
struct IostatSample {
  std::uint64_t timestamp = 0;
  std::vector<IostatDisk> disks;
};

struct EntstatInterface {
  std::string name;
  std::uint64_t sent = 0, received = 0;
};
struct EntstatSample {
  std::uint64_t timestamp = 0;
  std::vector<EntstatInterface> interfaces;
};

struct TcountCounter {
  std::uint64_t count = 0;
};
struct TcountGroup {
  std::string name;
  std::vector<TcountCounter> counters;  // those the group has
};
struct TcountSample {
  std::uint64_t timestamp = 0;
  std::vector<TcountGroup> groups;
};

inline const char* lparSharing(std::uint32_t flags) { return (flags & kLparShared) != 0 ? "shared" : "dedicated"; }
inline const char* lparCapping(std::uint32_t flags) { return (flags & kLparCapped) != 0 ? "capped" : "uncapped"; }

inline constexpr std::tuple kLparStatFields{
    Field{"length", nullptr, 0, &LparStat::length, &P_LPARSTAT::length},
    Field{"timestamp", nullptr, 0, &LparStat::timestamp, &P_LPARSTAT::timestamp},
    Field{"partName", "partition name", 0, &LparStat::partName, &P_LPARSTAT::part_name},
    Field{"partNum", "partition number", 0, &LparStat::partNum, &P_LPARSTAT::part_num},
    Field{"flags", "flags", 8, &LparStat::flags, &P_LPARSTAT::flags, Format::kHex},
    Computed{"processors", "processors", 0, [](const LparStat& l) { return lparSharing(l.flags); }},
    Computed{"capping", "capping", 0, [](const LparStat& l) { return lparCapping(l.flags); }},
    Field{"entCap", "entitled capacity", 0, &LparStat::entCap, &P_LPARSTAT::ent_cap},
    Computed{"entitlement", "entitled processors", 0, [](const LparStat& l) { return l.entCap / 100.0F; }},
    Field{"poolActCpus", nullptr, 0, &LparStat::poolActCpus, &P_LPARSTAT::pool_act_cpus},
};

inline constexpr std::tuple kVmStatFields{
    Field{"length", nullptr, 0, &VmStat::length, &P_VMSTAT::length},
    Field{"timestamp", nullptr, 0, &VmStat::timestamp, &P_VMSTAT::timestamp},
    Field{"entitled", "entitled", 10, &VmStat::entitled, &P_VMSTAT::ent_pct},
    Field{"capped", "capped", 10, &VmStat::capped, &P_VMSTAT::capped_pct},
    Field{"uncapped", "uncapped", 10, &VmStat::uncapped, &P_VMSTAT::uncapped_pct},
    Field{"donated", "donated", 10, &VmStat::donated, &P_VMSTAT::donated_pct},
    Field{"idle", "idle", 10, &VmStat::idle, &P_VMSTAT::idle_pct},
};

inline constexpr std::tuple kIostatDiskFields{
    Field{"name", "disk", -32, &IostatDisk::name, &P_IOSTAT_ENTRY::name},
    Field{"kbps", "KB/s", 12, &IostatDisk::kbps, &P_IOSTAT_ENTRY::kbps},
};
inline constexpr std::tuple kIostatFields{
    Field{"timestamp", nullptr, 0, &IostatSample::timestamp, &SampleHead::timestamp},
    Computed{"diskCount", nullptr, 0, [](const IostatSample& s) { return s.disks.size(); }},
    List{"disks", &IostatSample::disks, &kIostatDiskFields},
};

inline constexpr std::tuple kEntstatInterfaceFields{
    Field{"name", "interface", -24, &EntstatInterface::name, &P_ENTSTAT_ENTRY::name},
    Field{"sent", "bytes sent", 14, &EntstatInterface::sent, &P_ENTSTAT_ENTRY::s},
    Field{"received", "bytes received", 14, &EntstatInterface::received, &P_ENTSTAT_ENTRY::r},
};
inline constexpr std::tuple kEntstatFields{
    Field{"timestamp", nullptr, 0, &EntstatSample::timestamp, &SampleHead::timestamp},
    Computed{"interfaceCount", nullptr, 0, [](const EntstatSample& s) { return s.interfaces.size(); }},
    List{"interfaces", &EntstatSample::interfaces, &kEntstatInterfaceFields},
};

inline constexpr std::tuple kTcountCounterFields{
    Field{"count", "count", 7, &TcountCounter::count, &P_TCOUNT_COUNTER::count},
};
inline constexpr std::tuple kTcountGroupFields{
    Field{"name", "group", -16, &TcountGroup::name, &P_TCOUNT_GROUP::name},
    List{"counters", &TcountGroup::counters, &kTcountCounterFields},
};
inline constexpr std::tuple kTcountFields{
    Field{"timestamp", nullptr, 0, &TcountSample::timestamp, &SampleHead::timestamp},
    Computed{"groupCount", nullptr, 0, [](const TcountSample& s) { return s.groups.size(); }},
    List{"groups", &TcountSample::groups, &kTcountGroupFields},
};

// Each decodes a whole record as the agent sends it; -1 (with the reason)
// when its size, length, count or entries do not agree.
int decodeLparStat(std::span<const unsigned char> record, LparStat& out, std::string& error);
int decodeVmStat(std::span<const unsigned char> record, VmStat& out, std::string& error);
int decodeIostat(std::span<const unsigned char> record, IostatSample& out, std::string& error);
int decodeEntstat(std::span<const unsigned char> record, EntstatSample& out, std::string& error);
int decodeTcount(std::span<const unsigned char> record, TcountSample& out, std::string& error);

// The records of 202 and 206 have a fixed size (206 answers zeros before
// its first sample). rc -30: no sample yet; 203 also -31: the counters are
// in use.
int queryLparStat(Connection& c, std::int32_t& rc, LparStat& out, std::string& error);
int queryVmStat(Connection& c, std::int32_t& rc, VmStat& out, std::string& error);
int queryIostat(Connection& c, std::int32_t& rc, IostatSample& out, std::string& error);
int queryEntstat(Connection& c, std::int32_t& rc, EntstatSample& out, std::string& error);
int queryTcount(Connection& c, std::int32_t& rc, TcountSample& out, std::string& error);

// Relates the agent's timebase (of timebaseMhz, from command 20) to this
// host's clock: command 202 stamps its answer with the timebase of the
// moment it is made, taken as the middle of the round trip. rc is the
// agent's answer; with another than 0 the clock stays unknown.
int queryTimebaseClock(Connection& c, std::uint32_t timebaseMhz, std::int32_t& rc, TimebaseClock& out,
                       std::string& error);

// The request record of command 207 for group names (at most 31
// characters each, at most 300 names); empty when they do not fit.
std::vector<unsigned char> setGroupsRecord(const std::vector<std::string>& names);
// Command 207; rc is the agent's answer: 0 added, 53024 (0xCF20) a group
// already measured or too many, 53028 (0xCF24) a group the agent does not
// know, -1 a malformed request or no counter groups.
int setGroups(Connection& c, const std::vector<std::string>& names, std::int32_t& rc, std::string& error);
// What a command 207 answer means, in words.
const char* setGroupsResult(std::int32_t rc);

}  // namespace ombrix::client
