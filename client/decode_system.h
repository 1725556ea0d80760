// Records of the system-wide configuration commands in host values:
// command 22 (S_SYSINFO), 30 (S_HVMEM) and 31 (S_VIRTPROCINFO), and their
// fields. The decoders check every length and count against the bytes
// received, so a damaged record is an error, never a read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "client/ombrix_client.h"
#include "client/record_fields.h"
#include "protocol/system_records.h"

namespace ombrix::client {

// The members have no default values. The decoders append entries with emplace_back(), which
// zeroes them, but a plain local SysChip starts with indeterminate members.
struct SysChip {
  std::uint32_t physicalId, hardwareId, fabricId, nodeId, busFlags;
  std::uint8_t abcWidth, wxyzWidth, gxWidth, mcWidth, phbWidth;
  std::uint8_t aEndpoint, bEndpoint, cEndpoint;              // a/a0, b/a1, c/a2: nodes
  std::uint8_t wEndpoint, xEndpoint, yEndpoint, zEndpoint;  // w/x0 .. z/x3: chips
};

struct SysCore {
  std::uint32_t pir, nodeId, moduleId, chipId, coreId, logicalId, state, lparId, nominalMhz, currentMhz,
      primaryDomain, secondaryDomain;
};

// After a successful decode nchips and ncores equal the sizes of the lists; after a damaged entry
// the lists can be shorter. nnodes, npcpus and maxChipIndex are kept as received, and
// decodeSysInfo compares them with nothing.
struct SysInfo {
  std::uint32_t length = 0, nnodes = 0, nchips = 0, ncores = 0, npcpus = 0, maxChipIndex = 0;
  std::string serial;
  std::vector<SysChip> chips;
  std::vector<SysCore> cores;
};

// numLpars is a value of the record itself; decodeHvmem does not compare it with the partitions it
// reads.
struct HvmemDomain {
  std::uint16_t primaryDomain, secondaryDomain;
  std::uint32_t procTotalUnits, procDedicatedUnitsFree, procSharedUnitsFree, memoryTotalLmbs, memoryFreeLmbs,
      numLpars;
};

struct HvmemPlacement {
  std::uint16_t primaryDomain, secondaryDomain;
  std::uint32_t dedicatedProcUnits, memUnitsDefault, memUnitsRes1, memUnitsRes2, memUnits16GbPages;
};

// The wire entry's numDomains is not kept: takeGroup reads one placement for each it announces, so
// placements.size() gives the same number. A count of 0 leaves the list empty.
struct HvmemLpar {
  std::uint16_t lparId, assignmentOrder;
  std::uint8_t spread, score;
  std::vector<HvmemPlacement> placements;
};

// Unlike SysInfo this keeps no counts; decodeHvmem reads them from the wire header, and the sizes
// of the lists stand for them afterwards.
struct Hvmem {
  std::uint32_t length = 0;
  std::vector<HvmemDomain> domains;
  std::vector<HvmemLpar> lpars;
};

struct VirtProc {
  std::uint16_t index, homeProcessor, homePrimaryDomain, homeSecondaryDomain;
};

struct VirtProcLpar {
  std::uint16_t lparId;
  std::vector<VirtProc> virtProcs;
};

struct VirtProcInfo {
  std::uint32_t length = 0;
  std::vector<VirtProcLpar> lpars;
};

// "ContainPrimary" .. "WhereverFits", "Unknown".
const char* spreadName(std::uint8_t spread);
// "GuardedOff" .. "Dedicated", "Unknown".
const char* coreStateName(std::uint32_t state);
// The names of the bus flags that are set ("a/a0 b/a1 mc0 ..."), blank-separated.
std::string busFlagNames(std::uint32_t flags);
// The endpoints as the chip table shows them: "a b c / w x y z".
std::string chipEndpoints(const SysChip& chip);
// The numbers of attached links, GX and memory controllers and PHBs, under
// the chip table's "links gx mc phb".
std::string busCounts(const SysChip& chip);
// The placements as the partition table shows them, each after a blank:
// " chip/node: ded proc, mem default/res1/res2/16GB".
std::string placementsText(const HvmemLpar& lpar);

// A Field ties a host member to its wire member, and decodeFields works from these rows, so a new
// member needs a row to be filled. Computed rows have no wire member and derive their value from
// the host struct. The widths 29 and 15 are the lengths of their headings and of what
// chipEndpoints and busCounts print, so a change of format needs heading and width changed with
// it. Both functions must be declared above this table.
inline constexpr std::tuple kSysChipFields{
    Field{"physicalId", "chip", 6, &SysChip::physicalId, &S_SYSINFO_CHIP::physicalId},
    Field{"hardwareId", nullptr, 0, &SysChip::hardwareId, &S_SYSINFO_CHIP::hardwareId},
    Field{"fabricId", "fabric", 6, &SysChip::fabricId, &S_SYSINFO_CHIP::fabricId},
    Field{"nodeId", "node", 6, &SysChip::nodeId, &S_SYSINFO_CHIP::nodeId},
    Field{"busFlags", nullptr, 0, &SysChip::busFlags, &S_SYSINFO_CHIP::busFlags},
    Field{"abcWidth", "abc", 4, &SysChip::abcWidth, &S_SYSINFO_CHIP::abcWidth},
    Field{"wxyzWidth", "wxyz", 5, &SysChip::wxyzWidth, &S_SYSINFO_CHIP::wxyzWidth},
    Field{"gxWidth", nullptr, 0, &SysChip::gxWidth, &S_SYSINFO_CHIP::gxWidth},
    Field{"mcWidth", nullptr, 0, &SysChip::mcWidth, &S_SYSINFO_CHIP::mcWidth},
    Field{"phbWidth", nullptr, 0, &SysChip::phbWidth, &S_SYSINFO_CHIP::phbWidth},
    Field{"endpoints/a", nullptr, 0, &SysChip::aEndpoint, &S_SYSINFO_CHIP::aEndpoint},
    Field{"endpoints/b", nullptr, 0, &SysChip::bEndpoint, &S_SYSINFO_CHIP::bEndpoint},
    Field{"endpoints/c", nullptr, 0, &SysChip::cEndpoint, &S_SYSINFO_CHIP::cEndpoint},
    Field{"endpoints/w", nullptr, 0, &SysChip::wEndpoint, &S_SYSINFO_CHIP::wEndpoint},
    Field{"endpoints/x", nullptr, 0, &SysChip::xEndpoint, &S_SYSINFO_CHIP::xEndpoint},
    Field{"endpoints/y", nullptr, 0, &SysChip::yEndpoint, &S_SYSINFO_CHIP::yEndpoint},
    Field{"endpoints/z", nullptr, 0, &SysChip::zEndpoint, &S_SYSINFO_CHIP::zEndpoint},
    Computed{nullptr, "  a   b   c /   w   x   y   z", -29, chipEndpoints},
    Computed{"busAttached", nullptr, 0, [](const SysChip& c) { return busFlagNames(c.busFlags); }},
    Gap{1},
    Computed{nullptr, "links gx mc phb", -15, busCounts},
};

// state appears twice: as the number, without a heading, and as its name under the heading state,
// 10 wide to hold GuardedOff and Unlicensed. Two columns are headed node: the earlier one shows
// nodeId, the last one secondaryDomain.
inline constexpr std::tuple kSysCoreFields{
    Field{"coreId", "core", 6, &SysCore::coreId, &S_SYSINFO_CORE::coreId},
    Field{"pir", nullptr, 0, &SysCore::pir, &S_SYSINFO_CORE::pir, Format::kHex},
    Field{"nodeId", "node", 4, &SysCore::nodeId, &S_SYSINFO_CORE::nodeId},
    Field{"moduleId", nullptr, 0, &SysCore::moduleId, &S_SYSINFO_CORE::moduleId},
    Field{"chipId", "chip", 4, &SysCore::chipId, &S_SYSINFO_CORE::chipId},
    Field{"logicalId", "logical", 7, &SysCore::logicalId, &S_SYSINFO_CORE::logicalId},
    Field{"state", nullptr, 0, &SysCore::state, &S_SYSINFO_CORE::state},
    Computed{"stateName", "state", -10, [](const SysCore& c) { return coreStateName(c.state); }},
    Field{"lparId", "lpar", 5, &SysCore::lparId, &S_SYSINFO_CORE::lparId},
    Field{"nominalMhz", "nom MHz", 7, &SysCore::nominalMhz, &S_SYSINFO_CORE::nominalMhz},
    Field{"currentMhz", "cur MHz", 7, &SysCore::currentMhz, &S_SYSINFO_CORE::currentMhz},
    Field{"primaryDomain", "domain", 6, &SysCore::primaryDomain, &S_SYSINFO_CORE::primaryDomain},
    Field{"secondaryDomain", "node", 6, &SysCore::secondaryDomain, &S_SYSINFO_CORE::secondaryDomain},
};

// decodeSysInfo depends on three of these rows: takeHeader checks out.length against the bytes
// received, and nchips and ncores say how many entries to read. Without their rows they would stay
// 0. The lists take the addresses of the two tables above, which therefore have to come first.
inline constexpr std::tuple kSysInfoFields{
    Field{"length", nullptr, 0, &SysInfo::length, &S_SYSINFO_HEADER::length},
    Field{"serial", "serial number", 0, &SysInfo::serial, &S_SYSINFO_HEADER::serial},
    Field{"nodeCount", "nodes", 0, &SysInfo::nnodes, &S_SYSINFO_HEADER::nnodes},
    Field{"chipCount", "chips", 0, &SysInfo::nchips, &S_SYSINFO_HEADER::nchips},
    Field{"coreCount", "cores", 0, &SysInfo::ncores, &S_SYSINFO_HEADER::ncores},
    Field{"logicalProcessorCount", "logical processors", 0, &SysInfo::npcpus, &S_SYSINFO_HEADER::npcpus},
    Field{"maxChipIndex", "largest chip index", 0, &SysInfo::maxChipIndex, &S_SYSINFO_HEADER::maxChipIndex},
    List{"chips", &SysInfo::chips, &kSysChipFields},
    List{"cores", &SysInfo::cores, &kSysCoreFields},
};

// The names chip and node stand for primaryDomain and secondaryDomain, here and in the placements,
// so searching the structs for a published name does not find the member.
inline constexpr std::tuple kHvmemDomainFields{
    Field{"chip", "chip", 5, &HvmemDomain::primaryDomain, &S_HVMEM_DOMAIN::primaryDomain},
    Field{"node", "node", 5, &HvmemDomain::secondaryDomain, &S_HVMEM_DOMAIN::secondaryDomain},
    Field{"procTotalUnits", "proc units", 10, &HvmemDomain::procTotalUnits, &S_HVMEM_DOMAIN::procTotalUnits},
    Field{"procDedicatedUnitsFree", "ded free", 10, &HvmemDomain::procDedicatedUnitsFree,
          &S_HVMEM_DOMAIN::procDedicatedUnitsFree},
    Field{"procSharedUnitsFree", "shared free", 10, &HvmemDomain::procSharedUnitsFree,
          &S_HVMEM_DOMAIN::procSharedUnitsFree},
    Field{"memoryTotalLmbs", "mem LMBs", 10, &HvmemDomain::memoryTotalLmbs, &S_HVMEM_DOMAIN::memoryTotalLmbs},
    Field{"memoryFreeLmbs", "free LMBs", 10, &HvmemDomain::memoryFreeLmbs, &S_HVMEM_DOMAIN::memoryFreeLmbs},
    Field{"numLpars", "lpars", 6, &HvmemDomain::numLpars, &S_HVMEM_DOMAIN::numLpars},
};

// The partition table shows the placements in placementsText.
inline constexpr std::tuple kHvmemPlacementFields{
    Field{"chip", nullptr, 0, &HvmemPlacement::primaryDomain, &S_HVMEM_PLACEMENT::primaryDomain},
    Field{"node", nullptr, 0, &HvmemPlacement::secondaryDomain, &S_HVMEM_PLACEMENT::secondaryDomain},
    Field{"dedicatedProcUnits", nullptr, 0, &HvmemPlacement::dedicatedProcUnits,
          &S_HVMEM_PLACEMENT::dedicatedProcUnits},
    Field{"memUnitsDefault", nullptr, 0, &HvmemPlacement::memUnitsDefault, &S_HVMEM_PLACEMENT::memUnitsDefault},
    Field{"memUnitsRes1", nullptr, 0, &HvmemPlacement::memUnitsRes1, &S_HVMEM_PLACEMENT::memUnitsRes1},
    Field{"memUnitsRes2", nullptr, 0, &HvmemPlacement::memUnitsRes2, &S_HVMEM_PLACEMENT::memUnitsRes2},
    Field{"memUnits16GbPages", nullptr, 0, &HvmemPlacement::memUnits16GbPages,
          &S_HVMEM_PLACEMENT::memUnits16GbPages},
};

// numDomains has no row because takeGroup reads it through kHvmemLparLayout. The spread column
// shows the name, 16 wide to hold ContainSecondary. The placements column is 43 wide, the length
// of its heading; several placements can make a longer text, but no column follows it.
inline constexpr std::tuple kHvmemLparFields{
    Field{"lparId", "lpar", 5, &HvmemLpar::lparId, &S_HVMEM_LPAR::lparId},
    Field{"assignmentOrder", "order", 5, &HvmemLpar::assignmentOrder, &S_HVMEM_LPAR::assignmentOrder},
    Field{"spread", nullptr, 0, &HvmemLpar::spread, &S_HVMEM_LPAR::spread},
    Computed{"spreadName", "spread", -16, [](const HvmemLpar& l) { return spreadName(l.spread); }},
    Field{"score", "score", 5, &HvmemLpar::score, &S_HVMEM_LPAR::score},
    List{"placements", &HvmemLpar::placements, &kHvmemPlacementFields},
    Computed{nullptr, " chip/node: ded proc, mem def/res1/res2/16G", -43, placementsText},
};

// The two counts come from the lists and not from num_domain and num_hvmem, so they say what was
// decoded; after a successful decode they agree. length needs its row because takeHeader checks
// it.
inline constexpr std::tuple kHvmemFields{
    Field{"length", nullptr, 0, &Hvmem::length, &S_HVMEM::length},
    Computed{"domainCount", nullptr, 0, [](const Hvmem& h) { return h.domains.size(); }},
    Computed{"lparCount", nullptr, 0, [](const Hvmem& h) { return h.lpars.size(); }},
    List{"domains", &Hvmem::domains, &kHvmemDomainFields},
    List{"lpars", &Hvmem::lpars, &kHvmemLparFields},
};

inline constexpr std::tuple kVirtProcFields{
    Field{"index", "vp", 5, &VirtProc::index, &S_VIRTPROC::virtProcIndex},
    Field{"homeProcessor", "home", 6, &VirtProc::homeProcessor, &S_VIRTPROC::homeProcessor},
    Field{"homeChip", "chip", 5, &VirtProc::homePrimaryDomain, &S_VIRTPROC::homePrimaryDomain},
    Field{"homeNode", "node", 5, &VirtProc::homeSecondaryDomain, &S_VIRTPROC::homeSecondaryDomain},
};

// numVirtProcs is reached through kVirtProcLparLayout and has no row, so the size of the list is
// what remains of it in host values.
inline constexpr std::tuple kVirtProcLparFields{
    Field{"lparId", "lpar", 5, &VirtProcLpar::lparId, &S_VIRTPROC_LPAR::lparId},
    List{"virtualProcessors", &VirtProcLpar::virtProcs, &kVirtProcFields},
};

inline constexpr std::tuple kVirtProcInfoFields{
    Field{"length", nullptr, 0, &VirtProcInfo::length, &S_VIRTPROCINFO::length},
    Computed{"lparCount", nullptr, 0, [](const VirtProcInfo& v) { return v.lpars.size(); }},
    List{"lpars", &VirtProcInfo::lpars, &kVirtProcLparFields},
};

// Returns 0 when the whole record was decoded. Use out only then: a failure in the middle leaves
// the entries read so far in it. Success does not clear error, so test the return value and not
// the text.
int decodeSysInfo(std::span<const unsigned char> record, SysInfo& out, std::string& error);
// Reads the domains first and then the partitions, each followed by its placements. Bytes left
// after the last one make the record an error even if the entries themselves were good.
int decodeHvmem(std::span<const unsigned char> record, Hvmem& out, std::string& error);
// A record that announces no partitions is accepted if nothing follows its header, and gives an
// empty lpars.
int decodeVirtProcInfo(std::span<const unsigned char> record, VirtProcInfo& out, std::string& error);

// rc is a result apart from the returned code, so a caller has to look at both before using out.
int querySysInfo(Connection& c, std::int32_t& rc, SysInfo& out, std::string& error);
int queryHvmem(Connection& c, std::int32_t& rc, Hvmem& out, std::string& error);
int queryVirtProcInfo(Connection& c, std::int32_t& rc, VirtProcInfo& out, std::string& error);

}  // namespace ombrix::client
