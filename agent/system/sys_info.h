// Command 22: the machine's shape in S_SYSINFO, rebuilt from a fresh
// topology object at start-up (system-wide mode) and for every request.
#pragma once

#include <cstdint>

#include "agent/service/morvek_io.h"
#include "agent/system/pd_topo.h"
#include "protocol/system_records.h"

namespace ombrix {

// Rebuilds gSysInfo under sysinfo_lock. Returns 0, or the topology
// object's code when the machine cannot be read (the record then holds no
// chip and no core).
std::uint64_t fillSysInfo();

// fillSysInfo at start-up, where a topology that cannot be read ends the
// agent.
void fillSysInfoAtStartUp();

// The handler of command 22. A topology that cannot be read while serving
// one client answers that request with rc -1 and a warning (the first time
// only); the agent goes on.
void sys_info(const MorvekSocket& s, std::uint32_t tag);

// Traces every field of the record under its labels.
void dump_sysinfo(const S_SYSINFO* record);

// A chip record's bus flags from the topology's link flags.
std::uint32_t sysInfoBusFlags(std::uint32_t topoLinkFlags, char mode);

// Fills the counts, chip and core records of `record` from the topology,
// as many as the record holds (the serial number is left alone). Returns
// true when the machine had more chips or cores than that.
bool buildSysInfo(const PD_TOPO& topo, S_SYSINFO& record);

// The first line of the device tree's system id, at most 31 characters, in
// a zeroed 32-byte area; false when the file cannot be read (the area is
// then left alone).
bool readSerialNumber(char (&serial)[32]);

}  // namespace ombrix
