/*
 * Maps command codes to trace names, handlers and login rules through one constant table. The
 * other two lookups go through findCommand, and each decides for itself what a missing row means:
 * the name becomes "UNKNOWN" and a login is required.
 */
#include "agent/dispatch/command_table.h"

#include "agent/partition/partition.h"
#include "agent/registry/lpar_list.h"
#include "agent/samplers/samplers.h"
#include "agent/system/affinity.h"
#include "agent/system/sys_info.h"
#include "protocol/wire_records.h"

namespace ombrix {

namespace {

// One line per command: adding a handler means naming it here. Commands 20
// (agent information), 21 (login), 27 and 28 (registration and
// deregistration) and 900 (keepalive) change the session itself and are
// served by the session; their rows give the login rule.
constexpr CommandEntry kCommands[] = {
    {kCmdKivraInfo, nullptr, nullptr, false},
    {kCmdLogin, nullptr, nullptr, false},
    {kCmdSysInfo, "SYSINFO", sys_info, true},
    {kCmdSysHpmc0, "SYSHPMC0", sys_hpmc0, true},
    {kCmdSysDpurr, "SYSDPURR", sys_dpurr, true},
    {kCmdSysBuz, "SYSBUZ", sys_buz, true},
    {kCmdSysEcapp, "SYSECAPP", sys_ecapp, true},
    {kCmdSysRegister, "SYSREGISTER", nullptr, false},
    {kCmdSysUnregister, "SYSUNREGISTER", nullptr, false},
    {kCmdSysLparList, "SYSLPARLIST", sys_lparlist, true},
    {kCmdSysHvMem, "SYSHVMEM", sys_hvmem, true},
    {kCmdSysVirtProcInfo, nullptr, sys_virtprocinfo, true},
    {kCmdSysPartMetrics, "SYSPARTMETRICS", sys_partmetrics, true},
    {kCmdPartPmList, "PARTPMLIST", nullptr, true},
    {kCmdPartLparStat, "PARTLPARSTAT", part_lparstat, true},
    {kCmdPartTcount, "PARTTCOUNT", part_tcount, true},
    {kCmdPartEntstat, "PARTENTSTAT", part_entstat, true},
    {kCmdPartIostat, "PARTIOSTAT", part_iostat, true},
    {kCmdPartVmstat, "PARTVMSTAT", part_vmstat, true},
    {kCmdPartSetGroups, "PARTSETGROUPS", part_setgroups, true},
    {kCmdKeepalive, nullptr, nullptr, false},
};

}  // namespace

// Scans in table order and returns the first match, so a code should have one row. The pointer
// refers to static storage and stays valid. A found entry can still have a null handler, as
// PARTPMLIST does, so callers must test it before calling.
const CommandEntry* findCommand(std::uint32_t code) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Covers both an absent code and a row without a trace name, so the result is never null.
const char* morvekXlateCmd(int command) {
  const CommandEntry* entry = findCommand(static_cast<std::uint32_t>(command));
  return entry != nullptr && entry->traceName != nullptr ? entry->traceName : "UNKNOWN";
}

// An unlisted code counts as needing a login, so a command is open before login only if its row
// says so.
bool commandNeedsLogin(std::uint32_t code) {
  const CommandEntry* entry = findCommand(code);
  return entry == nullptr || entry->loginRequired;
}

}  // namespace ombrix
