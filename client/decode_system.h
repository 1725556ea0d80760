// Records of the system-wide configuration commands in host values:
// command 22 (S_SYSINFO), 30 (S_HVMEM) and 31 (S_VIRTPROCINFO). The
// decoders check every length and count against the bytes received, so a
// damaged record is an error, never a read past its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/system/system_records.h"
#include "client/ombrix_client.h"

namespace ombrix::client {

struct SysChip {
  std::uint32_t physicalId, hardwareId, fabricId, nodeId, busFlags;
  std::uint8_t abcWidth, wxyzWidth, gxWidth, mcWidth, phbWidth;
  std::uint8_t endpoints[7];  // a/a0, b/a1, c/a2 (nodes), w/x0, x/x1, y/x2, z/x3 (chips)
};

struct SysCore {
  std::uint32_t pir, nodeId, moduleId, chipId, coreId, logicalId, state, lparId, nominalMhz, currentMhz,
      primaryDomain, secondaryDomain;
};

struct SysInfo {
  std::uint32_t length = 0, nnodes = 0, nchips = 0, ncores = 0, npcpus = 0, maxChipIndex = 0;
  std::string serial;
  std::vector<SysChip> chips;
  std::vector<SysCore> cores;
};

struct HvmemDomain {
  std::uint16_t primaryDomain, secondaryDomain;
  std::uint32_t procTotalUnits, procDedicatedUnitsFree, procSharedUnitsFree, memoryTotalLmbs, memoryFreeLmbs,
      numLpars;
};

struct HvmemPlacement {
  std::uint16_t primaryDomain, secondaryDomain;
  std::uint32_t dedicatedProcUnits, memUnitsDefault, memUnitsRes1, memUnitsRes2, memUnits16GbPages;
};

struct HvmemLpar {
  std::uint16_t lparId, assignmentOrder;
  std::uint8_t spread, score;
  std::vector<HvmemPlacement> placements;
};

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

// Each returns an empty string, or what is wrong with the bytes.
std::string decodeSysInfo(std::span<const unsigned char> record, SysInfo& out);
std::string decodeHvmem(std::span<const unsigned char> record, Hvmem& out);
std::string decodeVirtProcInfo(std::span<const unsigned char> record, VirtProcInfo& out);

// "ContainPrimary" .. "WhereverFits", "Unknown".
const char* spreadName(std::uint8_t spread);
// "GuardedOff" .. "Dedicated", "Unknown".
const char* coreStateName(std::uint32_t state);
// The names of the bus flags that are set ("a/a0 b/a1 mc0 ..."), blank-separated.
std::string busFlagNames(std::uint32_t flags);

// Send the command and read and decode its answer. The result is 0, the
// connection's code, or -1 for a record that does not decode; error says
// what went wrong. rc is the agent's answer; a record is read only with
// rc 0.
int querySysInfo(Connection& c, SysInfo& out, std::int32_t& rc, std::string& error);
int queryHvmem(Connection& c, Hvmem& out, std::int32_t& rc, std::string& error);
int queryVirtProcInfo(Connection& c, VirtProcInfo& out, std::int32_t& rc, std::string& error);

}  // namespace ombrix::client
