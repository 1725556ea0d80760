/*
 * Queries one of three system records and shows it as a table or as a JSON result.
 * runSystemCommand pairs a command name with its record type and query function, and the run
 * template does the rest: it sends the query, handles the agent's answer and calls the toJson or
 * printTable overload for that type. The conversions only read the record, so a new command needs
 * a record type, both overloads and an entry in the two functions at the end.
 */
#include "client/system_output.h"

#include <cstdio>

#include "client/decode_system.h"

namespace ombrix::client {
namespace {

using nlohmann::json;

json toJson(const SysInfo& s) {
  // Starts as an explicit array so that a record without chips gives []; a default json value
  // would come out as null.
  json chips = json::array();
  for (const SysChip& c : s.chips) {
    // nlohmann builds an object from a brace list only when each element is a pair starting with a
    // string; one element of another shape would turn the whole list into an array. The endpoints
    // are keyed by letter in index order, 0 to 2 for a to c and 3 to 6 for w to z.
    chips.push_back({{"physicalId", c.physicalId},
                     {"hardwareId", c.hardwareId},
                     {"fabricId", c.fabricId},
                     {"nodeId", c.nodeId},
                     {"busFlags", c.busFlags},
                     {"busAttached", busFlagNames(c.busFlags)},
                     {"abcWidth", c.abcWidth},
                     {"wxyzWidth", c.wxyzWidth},
                     {"gxWidth", c.gxWidth},
                     {"mcWidth", c.mcWidth},
                     {"phbWidth", c.phbWidth},
                     {"endpoints", {{"a", c.endpoints[0]}, {"b", c.endpoints[1]}, {"c", c.endpoints[2]},
                                    {"w", c.endpoints[3]}, {"x", c.endpoints[4]}, {"y", c.endpoints[5]},
                                    {"z", c.endpoints[6]}}}});
  }
  json cores = json::array();
  for (const SysCore& c : s.cores) {
    cores.push_back({{"pir", c.pir},
                     {"nodeId", c.nodeId},
                     {"moduleId", c.moduleId},
                     {"chipId", c.chipId},
                     {"coreId", c.coreId},
                     {"logicalId", c.logicalId},
                     {"state", c.state},
                     {"stateName", coreStateName(c.state)},
                     {"lparId", c.lparId},
                     {"nominalMhz", c.nominalMhz},
                     {"currentMhz", c.currentMhz},
                     {"primaryDomain", c.primaryDomain},
                     {"secondaryDomain", c.secondaryDomain}});
  }
  // nchips and ncores are the record's own fields, not the sizes of the two arrays.
  return {{"length", s.length}, {"nnodes", s.nnodes}, {"nchips", s.nchips},     {"ncores", s.ncores},
          {"npcpus", s.npcpus}, {"maxChipIndex", s.maxChipIndex}, {"serial", s.serial}, {"chips", chips},
          {"cores", cores}};
}

json toJson(const Hvmem& h) {
  json domains = json::array();
  for (const HvmemDomain& d : h.domains) {
    // The primary domain is output as "chip" and the secondary as "node", here and in the
    // placements; the cores of sysinfo keep the domain names as keys.
    domains.push_back({{"chip", d.primaryDomain},
                       {"node", d.secondaryDomain},
                       {"procTotalUnits", d.procTotalUnits},
                       {"procDedicatedUnitsFree", d.procDedicatedUnitsFree},
                       {"procSharedUnitsFree", d.procSharedUnitsFree},
                       {"memoryTotalLmbs", d.memoryTotalLmbs},
                       {"memoryFreeLmbs", d.memoryFreeLmbs},
                       {"numLpars", d.numLpars}});
  }
  json lpars = json::array();
  for (const HvmemLpar& l : h.lpars) {
    // Created anew for each partition, so placements do not run on from one to the next.
    json placements = json::array();
    for (const HvmemPlacement& p : l.placements) {
      placements.push_back({{"chip", p.primaryDomain},
                            {"node", p.secondaryDomain},
                            {"dedicatedProcUnits", p.dedicatedProcUnits},
                            {"memUnitsDefault", p.memUnitsDefault},
                            {"memUnitsRes1", p.memUnitsRes1},
                            {"memUnitsRes2", p.memUnitsRes2},
                            {"memUnits16GbPages", p.memUnits16GbPages}});
    }
    lpars.push_back({{"lparId", l.lparId},
                     {"assignmentOrder", l.assignmentOrder},
                     {"spread", l.spread},
                     {"spreadName", spreadName(l.spread)},
                     {"score", l.score},
                     {"placements", placements}});
  }
  // Unlike in sysinfo, both counts are taken from the vectors and so match the arrays below them.
  return {{"length", h.length}, {"num_domain", h.domains.size()}, {"num_hvmem", h.lpars.size()},
          {"domains", domains}, {"lpars", lpars}};
}

json toJson(const VirtProcInfo& v) {
  json lpars = json::array();
  for (const VirtProcLpar& l : v.lpars) {
    json procs = json::array();
    for (const VirtProc& p : l.virtProcs) {
      procs.push_back({{"index", p.index},
                       {"homeProcessor", p.homeProcessor},
                       {"homeChip", p.homePrimaryDomain},
                       {"homeNode", p.homeSecondaryDomain}});
    }
    // A partition without virtual processors still appears here with an empty array, whereas the
    // table shows no row for it.
    lpars.push_back({{"lparId", l.lparId}, {"virtualProcessors", procs}});
  }
  return {{"length", v.length}, {"numlpars", v.lpars.size()}, {"lpars", lpars}};
}

void printTable(const SysInfo& s) {
  std::printf("System information\n");
  std::printf("  %-22s %s\n", "serial number", s.serial.c_str());
  std::printf("  %-22s %u\n", "nodes", s.nnodes);
  std::printf("  %-22s %u\n", "chips", s.nchips);
  std::printf("  %-22s %u\n", "cores", s.ncores);
  std::printf("  %-22s %u\n", "logical processors", s.npcpus);
  std::printf("  %-22s %u\n", "largest chip index", s.maxChipIndex);
  // The column widths are repeated in the row format below, including the blank column filled with
  // "", so a change to one needs the same change in the other. The hardware id and the gx, mc and
  // phb widths are in the JSON only.
  std::printf("Chips\n  %6s %6s %6s %4s %5s %5s  %-20s  %s\n", "chip", "fabric", "node", "abc", "wxyz", "", "endpoints a b c / w x y z", "bus attached");
  for (const SysChip& c : s.chips) {
    // busFlagNames returns a temporary string; its c_str() stays valid until this printf call
    // ends, so it must not be kept in a pointer beforehand.
    std::printf("  %6u %6u %6u %4u %5u %5s  %3u %3u %3u / %3u %3u %3u %3u  %s\n", c.physicalId, c.fabricId, c.nodeId,
                c.abcWidth, c.wxyzWidth, "", c.endpoints[0], c.endpoints[1], c.endpoints[2], c.endpoints[3],
                c.endpoints[4], c.endpoints[5], c.endpoints[6], busFlagNames(c.busFlags).c_str());
  }
  std::printf("Cores\n  %6s %8s %4s %6s %4s %7s %-10s %5s %7s %7s %6s %6s\n", "core", "PIR", "node", "module", "chip",
              "logical", "state", "lpar", "nominal", "current", "domain", "node");
  for (const SysCore& c : s.cores) {
    // The PIR is printed as eight hex digits but is a plain number in the JSON: 16 appears here as
    // 00000010. The two node columns differ: the first is nodeId, the last the secondary domain.
    std::printf("  %6u %08X %4u %6u %4u %7u %-10s %5u %7u %7u %6u %6u\n", c.coreId, c.pir, c.nodeId, c.moduleId,
                c.chipId, c.logicalId, coreStateName(c.state), c.lparId, c.nominalMhz, c.currentMhz,
                c.primaryDomain, c.secondaryDomain);
  }
}

void printTable(const Hvmem& h) {
  std::printf("Affinity domains\n  %5s %5s %10s %10s %10s %10s %10s %6s\n", "chip", "node", "proc units",
              "ded free", "shared free", "mem LMBs", "free LMBs", "lpars");
  for (const HvmemDomain& d : h.domains) {
    std::printf("  %5u %5u %10u %10u %10u %10u %10u %6u\n", d.primaryDomain, d.secondaryDomain, d.procTotalUnits,
                d.procDedicatedUnitsFree, d.procSharedUnitsFree, d.memoryTotalLmbs, d.memoryFreeLmbs, d.numLpars);
  }
  std::printf("Partition placement\n  %5s %5s %-16s %5s  %s\n", "lpar", "order", "spread", "score",
              "placements chip/node: ded proc, mem default/res1/res2/16GB");
  for (const HvmemLpar& l : h.lpars) {
    // The line is left open because the number of placements varies. Each one adds its own leading
    // space, such as " 0/1: 200, 64/0/0/0", and the newline follows the loop, so a partition
    // without placements still gets its row.
    std::printf("  %5u %5u %-16s %5u ", l.lparId, l.assignmentOrder, spreadName(l.spread), l.score);
    for (const HvmemPlacement& p : l.placements) {
      std::printf(" %u/%u: %u, %u/%u/%u/%u", p.primaryDomain, p.secondaryDomain, p.dedicatedProcUnits,
                  p.memUnitsDefault, p.memUnitsRes1, p.memUnitsRes2, p.memUnits16GbPages);
    }
    std::printf("\n");
  }
}

void printTable(const VirtProcInfo& v) {
  std::printf("Virtual processors\n  %5s %5s %6s %5s %5s\n", "lpar", "vp", "home", "chip", "node");
  for (const VirtProcLpar& l : v.lpars) {
    for (const VirtProc& p : l.virtProcs) {
      // The partition id is repeated on each row, so a row can be read or filtered by itself.
      std::printf("  %5u %5u %6u %5u %5u\n", l.lparId, p.index, p.homeProcessor, p.homePrimaryDomain,
                  p.homeSecondaryDomain);
    }
  }
}

// Record is named by the caller and selects the toJson and printTable overloads at compile time.
// The return value covers only the exchange: an agent's nonzero rc is shown in the output and
// still returns 0.
template <typename Record>
int run(Connection& c, std::uint32_t command, bool asJson, json& results, std::string& error,
        int (*query)(Connection&, Record&, std::int32_t&, std::string&)) {
  Record record;
  std::int32_t rc = 0;
  // On a failed exchange nothing is printed or appended; the caller gets the code and error.
  if (const int code = query(c, record, rc, error); code != 0) return code;
  if (asJson) {
    json r = {{"command", command}, {"rc", rc}};
    // The record is filled in only for rc 0, so a reader of the JSON must check rc before looking
    // for "record".
    if (rc == 0) r["record"] = toJson(record);
    results.push_back(r);
  } else if (rc != 0) {
    std::printf("Command %u: rc %d\n", command, rc);
  } else {
    printTable(record);
  }
  return 0;
}

}  // namespace

bool isSystemCommand(const std::string& name) {
  return name == "sysinfo" || name == "hvmem" || name == "virtprocinfo";
}

// The name must have passed isSystemCommand, because any name other than the first two runs
// virtprocinfo. The bool parameter json hides the type alias of that name, so the type of results
// is written out in full.
int runSystemCommand(Connection& c, const std::string& name, bool json, nlohmann::json& results, std::string& error) {
  if (name == "sysinfo") return run<SysInfo>(c, kCmdSysInfo, json, results, error, querySysInfo);
  if (name == "hvmem") return run<Hvmem>(c, kCmdSysHvMem, json, results, error, queryHvmem);
  return run<VirtProcInfo>(c, kCmdSysVirtProcInfo, json, results, error, queryVirtProcInfo);
}

}  // namespace ombrix::client
