/*
 * Builds the machine record that answers command 22, from a topology object created and deleted
 * within each fill. fillSysInfo zeroes the counts in gSysInfo, lets buildSysInfo translate chips
 * and cores into it and then adds the serial number, all under sysinfo_lock. sys_info runs such a
 * fill for its request, takes a private copy under the same lock and sends only the used part of
 * it. The header's counts say how far the chip and core arrays are valid; both the sender and the
 * dump go by them.
 */
#include "agent/system/sys_info.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/samplers/sample_store.h"
#include "agent/samplers/sampler.h"
#include "agent/service/morvek_tools.h"
#include "agent/system/system_messages.h"
#include "common/file_ptr.h"
#include "common/paths.h"
#include "common/pd_msg.h"
#include "common/scoped_lock.h"
#include "protocol/wire_records.h"

namespace ombrix {
namespace {

// The record is stored and sent as raw bytes, so a change of its layout that alters the size must
// stop the build.
static_assert(sizeof(S_SYSINFO) == kSysInfoSize);

constexpr const char* kSource = "pd_topo";

// One translation row: a link flag of the topology, the wire flag it becomes, and the mode it
// needs.
struct TopoBit {
  std::uint32_t from;
  std::uint32_t to;
  char onlyMode;  // 0: both modes
};
// Rows with a mode cover the bits that count on one kind of machine only: the GX rows need 'F',
// the PHB rows and MC2 and MC3 need 'P'. A link flag without a matching row is dropped.
constexpr TopoBit kBusBits[] = {
    {kTopoA, kBusA, 0},
    {kTopoB, kBusB, 0},
    {kTopoC, kBusC, 0},
    {kTopoW, kBusW, 0},
    {kTopoX, kBusX, 0},
    {kTopoY, kBusY, 0},
    {kTopoZ, kBusZ, 0},
    {kTopoMc0, kBusMc0, 0},
    {kTopoMc1, kBusMc1, 0},
    {kTopoGx0, kBusGx0, kTopoModeMarlo},
    {kTopoGx1, kBusGx1, kTopoModeMarlo},
    {kTopoPhb0, kBusPhb0, kTopoModeQuenby},
    {kTopoPhb1, kBusPhb1, kTopoModeQuenby},
    {kTopoPhb2, kBusPhb2, kTopoModeQuenby},
    {kTopoMc2, kBusMc2, kTopoModeQuenby},
    {kTopoMc3, kBusMc3, kTopoModeQuenby},
};

// The shared record seen as its type. Callers hold sysinfo_lock while they use the reference.
S_SYSINFO& storeRecord() { return *reinterpret_cast<S_SYSINFO*>(gSysInfo); }

// Guarded by sysinfo_lock: a machine larger than the record is reported
// once per run, not at every command 22.
bool truncationReported = false;

// Clears the whole entry first, so nothing of an earlier fill survives in fields not set here. The
// topology has one hardware chip id, which serves as both the physical and the hardware id.
void fillChip(const PD_TOPO_CHIP& chip, char mode, S_SYSINFO_CHIP& out) {
  out = S_SYSINFO_CHIP{};
  out.length.store(sizeof(S_SYSINFO_CHIP));
  out.type.store(kSysInfoChipType);
  out.physicalId.store(chip.hwChipId);
  out.hardwareId.store(chip.hwChipId);
  out.fabricId.store(chip.fabricChipId);
  out.nodeId.store(chip.hwNodeId);
  out.busFlags.store(sysInfoBusFlags(chip.linkFlags, mode));
  out.abcWidth = chip.abcBusWidth;
  out.wxyzWidth = chip.wxyzBusWidth;
  // GX and PHB widths exclude each other: mode 'P' reports the PHB width and a GX width of 0, any
  // other mode the reverse.
  out.gxWidth = mode == kTopoModeQuenby ? 0 : chip.gxBusWidth;
  out.phbWidth = mode == kTopoModeQuenby ? chip.phbBusWidth : 0;
  out.mcWidth = chip.mcBusWidth;
  out.aEndpoint = chip.aNodeCnxnId;
  out.bEndpoint = chip.bNodeCnxnId;
  out.cEndpoint = chip.cNodeCnxnId;
  out.wEndpoint = chip.wFabricCnxnId;
  out.xEndpoint = chip.xFabricCnxnId;
  out.yEndpoint = chip.yFabricCnxnId;
  out.zEndpoint = chip.zFabricCnxnId;
}

// Like fillChip, starts from an empty entry and then copies field by field; no value is converted
// or checked.
void fillCore(const PD_TOPO_CORE& core, S_SYSINFO_CORE& out) {
  out = S_SYSINFO_CORE{};
  out.length.store(sizeof(S_SYSINFO_CORE));
  out.type.store(kSysInfoCoreType);
  out.pir.store(core.pir);
  out.nodeId.store(core.hwNodeId);
  out.moduleId.store(core.physicalModuleId);
  out.chipId.store(core.physicalChipIndex);
  out.coreId.store(core.hwProcId);
  out.logicalId.store(core.logicalProcIndex);
  out.state.store(core.state);
  out.lparId.store(core.owningPartition);
  out.nominalMhz.store(core.nominalMhz);
  out.currentMhz.store(core.currentMhz);
  out.primaryDomain.store(core.primaryAffinityDomain);
  out.secondaryDomain.store(core.secondaryAffinityDomain);
}

// When the file cannot be read the record keeps the serial number it had, since fillSysInfo does
// not clear it. An empty first line is traced but still copied.
void takeSerialNumber(S_SYSINFO& record) {
  char serial[32] = {};
  if (!readSerialNumber(serial)) {
    traceIf(kTraceTopo, "debug- fillSysInfo- There was an error retrieving serial number! rc=[%d]\n", errno);
    return;
  }
  if (serial[0] == '\0') traceIf(kTraceTopo, "debug- %s\n", "fillSysInfo- There was an error retrieving serial number!");
  std::memcpy(record.header.serial, serial, sizeof serial);
}

}  // namespace

// Example: link flags 0x80008000 (GX0 and A) give kBusA alone in mode 'P', but kBusA and kBusGx0
// in mode 'F'.
std::uint32_t sysInfoBusFlags(std::uint32_t topoLinkFlags, char mode) {
  std::uint32_t flags = 0;
  for (const TopoBit& bit : kBusBits) {
    if ((topoLinkFlags & bit.from) != 0 && (bit.onlyMode == 0 || bit.onlyMode == mode)) flags |= bit.to;
  }
  return flags;
}

// Entries past the new counts are not cleared and may hold data of an earlier, larger fill, so the
// counts must be read with the arrays. npcpus uses the clipped core count: 8 threads per core and
// 4 cores recorded give 32.
bool buildSysInfo(const PD_TOPO& topo, S_SYSINFO& record) {
  const std::uint32_t nchips = topo.chipCount < kSysInfoMaxChips ? topo.chipCount : kSysInfoMaxChips;
  const std::uint32_t ncores = topo.coreCount < kSysInfoMaxCores ? topo.coreCount : kSysInfoMaxCores;
  record.header.length.store(sizeof(S_SYSINFO_HEADER));
  record.header.nnodes.store(topo.nodeCount);
  record.header.nchips.store(nchips);
  record.header.maxChipIndex.store(topo.maxChipIndex);
  for (std::uint32_t i = 0; i < nchips; ++i) fillChip(topo.chips[i], topo.mode, record.chips[i]);
  for (std::uint32_t i = 0; i < ncores; ++i) fillCore(topo.cores[i], record.cores[i]);
  record.header.ncores.store(ncores);
  // The logical processors of the cores the record describes.
  record.header.npcpus.store(topo.threadsPerCore * ncores);
  return nchips < topo.chipCount || ncores < topo.coreCount;
}

bool readSerialNumber(char (&serial)[32]) {
  // The file is read directly: the same first line a `cat` of it would
  // give, without a shell.
  FilePtr file(std::fopen(resolvePath(kSystemIdPath).c_str(), "re"));
  if (file == nullptr) return false;
  char line[32] = {};
  // fgets stores at most 31 characters and a terminator. Without a newline strcspn returns the
  // text's length, and the assignment just rewrites the terminator. An empty file is no error: it
  // yields an all-zero area and true.
  if (std::fgets(line, sizeof line, file.get()) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
  } else if (std::ferror(file.get())) {
    return false;
  }
  // Copied only now, so that a failed read leaves the caller's area as it was.
  std::memcpy(serial, line, sizeof line);
  return true;
}

// Holds the lock from the first reset to the serial number, so that no other holder sees a
// half-built record.
std::uint64_t fillSysInfo() {
  traceIf(kTraceTopo, "debug- %s\n", "fillSysInfo-");
  ScopedLock lock(sysinfo_lock);
  S_SYSINFO& record = storeRecord();
  record.header.length.store(sizeof(S_SYSINFO_HEADER));
  // Zeroed before the topology is read: if pdTopoNew fails, the early return leaves a record
  // without chips and cores instead of the previous machine.
  record.header.nnodes.store(0);
  record.header.nchips.store(0);
  record.header.ncores.store(0);
  record.header.npcpus.store(0);
  record.header.maxChipIndex.store(0);

  PD_TOPO* topo = nullptr;
  if (const std::uint64_t rc = pdTopoNew(&topo, 0); rc != 0) return rc;
  // buildSysInfo must stay the left operand. With the flag tested first, the record would no
  // longer be rebuilt once a truncation had been reported.
  if (buildSysInfo(*topo, record) && !truncationReported) {
    truncationReported = true;
    reportWarning(Where{kSource}, msg::kSysInfoTruncated, topo->chipCount, topo->coreCount,
                  record.header.nchips.load(), record.header.ncores.load());
  }
  // A failed delete is only traced: the record is complete by now and holds copies, not pointers
  // into the topology's arrays.
  if (const std::uint64_t rc = pdTopoDelete(topo); rc != 0 && traceOn(kTraceTopo)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- fillSysInfo- Error deleting a pd topo object! rc=[%04X]\n", static_cast<unsigned>(rc));
  }
  if (traceOn(kTraceTopo)) dump_sysinfo(&record);
  takeSerialNumber(record);
  return 0;
}

void fillSysInfoAtStartUp() {
  if (const std::uint64_t rc = fillSysInfo(); rc != 0) {
    reportFatal(Where{kSource}, msg::kTopologyFailed, static_cast<unsigned>(rc));
  }
}

// Answers with a response header, then the record's header, chips and cores as separate writes.
// After a failure the response header goes out alone, with no record behind it.
void sys_info(const MorvekSocket& s, std::uint32_t tag) {
  traceIf(kTraceClient, "debug- %s\n", "sys_info");
  MorvekHeader response = makeHeader(kCmdSysInfo, tag);
  if (const std::uint64_t rc = fillSysInfo(); rc != 0) {
    static std::atomic<bool> reported{false};
    // exchange returns the previous value, so of several sessions failing at once exactly one
    // reports.
    if (!reported.exchange(true)) reportWarning(Where{kSource}, msg::kTopologyFailed, static_cast<unsigned>(rc));
    response.rc.store(kRcUnknownOrMalformed);
    socket_write(s, &response, sizeof response, "sysinfo_response");
    return;
  }
  // The record is copied under the lock and sent after it: a client that
  // does not read must not hold up everybody else's command 22.
  const WorkRecord buffer(sizeof(S_SYSINFO), WorkRecord::Fill::kOverwritten);
  auto* copy = reinterpret_cast<S_SYSINFO*>(buffer.get());
  {
    // The lock was released after the fill, so another session may have rebuilt the record since.
    // The copy can stem from that fill, but not from a half-done one.
    ScopedLock lock(sysinfo_lock);
    *copy = storeRecord();
  }
  // Taken from the copy, not the shared record, so that the length and the writes below agree with
  // the data sent.
  const std::uint32_t nchips = copy->header.nchips.load();
  const std::uint32_t ncores = copy->header.ncores.load();
  // In the store the length covers the header alone; on the wire it must cover the entries that
  // follow as well.
  copy->header.length.store(sysInfoWireLength(nchips, ncores));
  if (socket_write(s, &response, sizeof response, "sysinfo_response") < 0) return;
  if (socket_write(s, &copy->header, sizeof copy->header, "sysinfo") < 0) return;
  // Only used entries are sent: with 2 chips, two entries and then the cores directly. A count of
  // 0 skips its write.
  if (nchips != 0 && socket_write(s, copy->chips, sizeof(S_SYSINFO_CHIP) * nchips, "sysinfo_chips") < 0) return;
  if (ncores != 0) socket_write(s, copy->cores, sizeof(S_SYSINFO_CORE) * ncores, "sysinfo_cores");
}

// Does no locking of its own; fillSysInfo calls it with sysinfo_lock held.
void dump_sysinfo(const S_SYSINFO* record) {
  PrintBuffer pb(traceFile);
  const S_SYSINFO_HEADER& h = record->header;
  pb.printf("dump_sysinfo:  length: %u\n", h.length.load());
  pb.printf("dump_sysinfo:  nnodes: %u\n", h.nnodes.load());
  pb.printf("dump_sysinfo:  nchips: %u\n", h.nchips.load());
  pb.printf("dump_sysinfo:  ncores: %u\n", h.ncores.load());
  pb.printf("dump_sysinfo:  npcpus: %u\n", h.npcpus.load());
  pb.printf("dump_sysinfo:  maxChipIndex: %u\n", h.maxChipIndex.load());
  pb.printf("dump_sysinfo:  serial: %.32s\n", h.serial);
  // The counts are capped again because the record comes from the caller, and a larger count would
  // index past the arrays.
  const std::uint32_t nchips = h.nchips.load() < kSysInfoMaxChips ? h.nchips.load() : kSysInfoMaxChips;
  const std::uint32_t ncores = h.ncores.load() < kSysInfoMaxCores ? h.ncores.load() : kSysInfoMaxCores;
  for (std::uint32_t i = 0; i < nchips; ++i) {
    const S_SYSINFO_CHIP& c = record->chips[i];
    pb.printf("dump_sysinfo:  chip[%u]: length: %u type: %u physical id: %u hardware id: %u fabric id: %u "
              "node id: %u bus attached: %08X\n",
              i, c.length.load(), c.type.load(), c.physicalId.load(), c.hardwareId.load(), c.fabricId.load(),
              c.nodeId.load(), c.busFlags.load());
    pb.printf("dump_sysinfo:  chip[%u]: abc/a bus width: %u wxyz/x bus width: %u gx bus width: %u "
              "mc bus width: %u phb bus width: %u\n",
              i, c.abcWidth, c.wxyzWidth, c.gxWidth, c.mcWidth, c.phbWidth);
    pb.printf("dump_sysinfo:  chip[%u]: a/a0: %u b/a1: %u c/a2: %u w/x0: %u x/x1: %u y/x2: %u z/x3: %u\n", i,
              c.aEndpoint, c.bEndpoint, c.cEndpoint, c.wEndpoint, c.xEndpoint, c.yEndpoint, c.zEndpoint);
  }
  for (std::uint32_t i = 0; i < ncores; ++i) {
    const S_SYSINFO_CORE& c = record->cores[i];
    pb.printf("dump_sysinfo:  core[%u]: length: %u type: %u PIR: %08X node id: %u module id: %u chip id: %u "
              "core id: %u logical processor id: %u core state: %u assigned LPAR id: %u nominal frequency: %u "
              "current frequency: %u primary affinity domain: %u secondary affinity domain: %u\n",
              i, c.length.load(), c.type.load(), c.pir.load(), c.nodeId.load(), c.moduleId.load(), c.chipId.load(),
              c.coreId.load(), c.logicalId.load(), c.state.load(), c.lparId.load(), c.nominalMhz.load(),
              c.currentMhz.load(), c.primaryDomain.load(), c.secondaryDomain.load());
  }
}

}  // namespace ombrix
