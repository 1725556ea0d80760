/*
 * Builds a picture of the machine's processors, an array of cores, an array of chips and a few
 * totals, from four hypervisor requests. PD_TOPO supplies init, read, dump and release, while
 * creating, validating, rereading and deleting go through the shared pd helpers. A read sends the
 * requests one after another through a single Gpci, so each answer must be taken over before the
 * next request. The cores come first: the frequency and timebase steps fill in that array, and the
 * chip step needs the mode set with it. The first failure ends the read and keeps what earlier
 * steps stored.
 */
#include "agent/system/pd_topo.h"

#include <cstdlib>
#include <cstring>

#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_processor.h"
#include "agent/hv/processor.h"
#include "agent/system/system_messages.h"
#include "common/pd_msg.h"

namespace ombrix {
namespace {

constexpr std::uint32_t kTopoSourceHypervisor = 1;
constexpr std::uint32_t kTopoRecordVersion = 1;

std::uint64_t topoCode(std::uint64_t reason) { return pdCode(PD_TOPO::kInfo, reason); }

// Bus-topology flag -> chip record flag; some bits mean one thing on
// Quenby ('P') and another on the earlier processors ('F').
struct LinkBit {
  std::uint32_t from;
  std::uint32_t to;
  char onlyMode;  // 0: both modes
};
// Each row is tried on its own and the results are combined, so one incoming bit may appear in
// several rows with different modes. A new row for a bit whose meaning depends on the processor
// needs its mode.
constexpr LinkBit kLinkBits[] = {
    {kLinkGx0Configured, kTopoGx0, kTopoModeMarlo},
    {kLinkGx1Configured, kTopoGx1, kTopoModeMarlo},
    {kLinkMc0Configured, kTopoMc0, 0},
    {kLinkMc1Configured, kTopoMc1, 0},
    {kLinkMc2Configured, kTopoMc2, kTopoModeQuenby},
    {kLinkMc3Configured, kTopoMc3, kTopoModeQuenby},
    {kLinkPhb0, kTopoPhb0, kTopoModeQuenby},
    {kLinkPhb1, kTopoPhb1, kTopoModeQuenby},
    {kLinkPhb2, kTopoPhb2, kTopoModeQuenby},
    {kLinkAActive, kTopoA, 0},
    {kLinkBActive, kTopoB, 0},
    {kLinkCActive, kTopoC, 0},
    {kLinkWActive, kTopoW, 0},
    {kLinkXActive, kTopoX, 0},
    {kLinkYActive, kTopoY, 0},
    {kLinkZActive, kTopoZ, 0},
};

// Keeps the request's message in the object and hands rc back unchanged, so a caller can report
// and return in one statement.
std::uint64_t requestFailed(PD_TOPO* topo, const Gpci& gpci, std::uint64_t rc, const char* what) {
  traceIf(kTraceBase, "debug- _pdTopoRereadGpci- Failuring fetching %s\n", what);
  topo->msg = gpci.msg;
  return rc;
}

// The request's result, or the view's complaint about an answer that does
// not have the element layout.
template <typename T>
std::uint64_t answerCode(const Gpci& gpci, const GpciElements<T>& view) {
  // The request's own failure takes precedence; the layout check counts only when the request
  // itself succeeded.
  return gpci.rc != 0 ? gpci.rc : view.rc();
}

// Works only once _pdTopoTakeCores has built the array. Null means the id was not among the
// installed processors; a found pointer holds until the array is next replaced.
PD_TOPO_CORE* findCore(PD_TOPO* topo, std::uint32_t hwProcId) {
  for (std::uint32_t i = 0; i < topo->coreCount; ++i) {
    if (topo->cores[i].hwProcId == hwProcId) return &topo->cores[i];
  }
  return nullptr;
}

}  // namespace

// The kLinkMc0Configured row adds kTopoMc0 in either mode, while the kLinkPhb0 row adds kTopoPhb0
// only when mode is kTopoModeQuenby. Bits without a matching row are dropped.
std::uint32_t pdTopoLinkFlags(std::uint32_t busTopologyFlags, char mode) {
  std::uint32_t flags = 0;
  for (const LinkBit& bit : kLinkBits) {
    if ((busTopologyFlags & bit.from) != 0 && (bit.onlyMode == 0 || bit.onlyMode == mode)) flags |= bit.to;
  }
  return flags;
}

// Sets the one source that read accepts; without it every read would end with kPdTopoBadMode.
std::uint64_t PD_TOPO::init(PD_TOPO*, PD_TOPO_GUTS* guts) {
  guts->source = kTopoSourceHypervisor;
  return 0;
}

// Covers the private part only. The core and chip arrays belong to the public part and are freed
// in pdTopoDelete.
void PD_TOPO::release(PD_TOPO_GUTS* guts) { gpciRelease(guts->gpci); }

// The arrays are null until a read has built them, and after a failed allocation, so each is
// tested before its bytes are dumped.
void PD_TOPO::dump(PrintBuffer& pb, const char* title, const PD_TOPO* topo) {
  pdDumpObject(pb, title, topo);
  if (topo->chips != nullptr) traceDump(pb, "chips=", topo->chips, sizeof(PD_TOPO_CHIP) * topo->chipCount);
  if (topo->cores != nullptr) traceDump(pb, "cores=", topo->cores, sizeof(PD_TOPO_CORE) * topo->coreCount);
}

std::uint64_t PD_TOPO::read(PD_TOPO* topo, PD_TOPO_GUTS* guts) {
  if (guts->source != kTopoSourceHypervisor) {
    traceIf(kTraceBase, "debug- %s\n", "pdTopoReread- Caller passed a bogus modeFlag");
    return topoCode(kPdTopoBadMode);
  }
  return _pdTopoRereadGpci(topo, guts);
}

std::uint64_t pdTopoNew(PD_TOPO** reference, int mode) { return pdNewInMode(reference, mode, kPdTopoBadMode); }

std::uint64_t pdTopoReread(PD_TOPO* topo) { return pdReread(topo); }

std::uint64_t pdTopoDelete(PD_TOPO* topo) {
  // The arrays hang off the public part, which the shared Delete frees
  // last: release them once the object proved to be one.
  if (_pdTopoValidate(topo) == 0) {
    std::free(topo->chips);
    std::free(topo->cores);
    // Cleared so that the object holds no freed pointers while pdDelete works on it.
    topo->chips = nullptr;
    topo->cores = nullptr;
  }
  return pdDelete(topo);
}

std::uint64_t _pdTopoValidate(PD_TOPO* topo) { return pdValidate(topo); }

void _pdTopoDump(const char* title, PD_TOPO* topo) {
  PrintBuffer pb(traceFile);
  PD_TOPO::dump(pb, title, topo);
}

// Works in two passes: the first counts the installed processors, the second fills an array of
// that size. With 8 elements of which 2 are not installed, coreCount is 6. Both passes must skip
// the same elements, or the second would write past the end.
std::uint64_t _pdTopoTakeCores(PD_TOPO* topo, const Gpci& processorConfig) {
  const GpciElements<ProcessorConfigTypeData> elements(processorConfig);
  if (const std::uint64_t rc = answerCode(processorConfig, elements); rc != 0) {
    return requestFailed(topo, processorConfig, rc, "Processor Config");
  }
  std::uint32_t kept = 0;
  // Stays 0 when nothing is installed, so a maxChipIndex of 0 does not by itself prove that there
  // is a chip.
  std::uint32_t maxChip = 0;
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    if (elements[i].procState == kProcStateNotInstalled) continue;
    ++kept;
    if (elements[i].physicalChipIndex.load() > maxChip) maxChip = elements[i].physicalChipIndex.load();
  }
  topo->maxChipIndex = maxChip;
  topo->coreCount = kept;
  topo->threadsPerCore = static_cast<std::uint32_t>(getSmt());
  // _pdTopoTakeChips translates the link flags by this mode, which is one reason why this step has
  // to run before it.
  topo->mode = gpciIsQuenby() ? kTopoModeQuenby : kTopoModeMarlo;

  // The old array goes only after the new answer was accepted; a failed request returns earlier
  // and leaves the previous cores in place.
  std::free(topo->cores);
  // At least one entry is asked for, because calloc may return null for zero entries and that
  // would pass for a lack of memory. The zero fill gives fields that later steps don't reach a
  // defined value.
  topo->cores = static_cast<PD_TOPO_CORE*>(std::calloc(kept == 0 ? 1 : kept, sizeof(PD_TOPO_CORE)));
  if (topo->cores == nullptr) {
    // The count must match the missing array, since findCore loops up to coreCount without testing
    // the pointer.
    topo->coreCount = 0;
    topo->msg = catalogText(msg::kTopoCoreArrayFailed);
    return topoCode(kPdNoMemory);
  }
  PD_TOPO_CORE* core = topo->cores;
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    const ProcessorConfigTypeData& e = elements[i];
    if (e.procState == kProcStateNotInstalled) continue;
    std::snprintf(core->eyeCatcher, sizeof core->eyeCatcher, "%s", "PD_TOPO_CORE");
    core->version = kTopoRecordVersion;
    core->state = e.procState;
    core->pir = e.procIdRegister.load();
    core->hwNodeId = e.hwNodeId.load();
    core->physicalModuleId = e.physicalModuleId.load();
    core->physicalChipIndex = e.physicalChipIndex.load();
    core->hwProcId = e.hwProcId.load();
    core->owningPartition = e.currentOwningPart.load();
    ++core;
  }
  return 0;
}

std::uint64_t _pdTopoTakeFrequencies(PD_TOPO* topo, const Gpci& processorFrequency) {
  const GpciElements<ProcessorFrequencyTypeData> elements(processorFrequency);
  if (const std::uint64_t rc = answerCode(processorFrequency, elements); rc != 0) {
    return requestFailed(topo, processorFrequency, rc, "Processor Frequency");
  }
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    const std::uint32_t nominal = elements[i].nominalFrequency.load();
    const std::uint32_t current = elements[i].currentFrequency.load();
    // Both values are needed. A core skipped here keeps 0 for both, as set when the array was
    // made, instead of half a pair.
    if (nominal == 0 || current == 0) continue;
    // A processor that is not in the core array is passed over without a trace, unlike in the
    // timebase step.
    if (PD_TOPO_CORE* core = findCore(topo, elements[i].hwProcId.load())) {
      core->nominalMhz = nominal;
      core->currentMhz = current;
    }
  }
  return 0;
}

std::uint64_t _pdTopoTakeTimebaseData(PD_TOPO* topo, const Gpci& timebaseByProcessor) {
  const GpciElements<TimebaseByProcessorTypeData> elements(timebaseByProcessor);
  if (const std::uint64_t rc = answerCode(timebaseByProcessor, elements); rc != 0) {
    return requestFailed(topo, timebaseByProcessor, rc, "Timebase by Processor data");
  }
  for (std::uint32_t i = 0; i < elements.size(); ++i) {
    const TimebaseByProcessorTypeData& e = elements[i];
    // Must come before the lookup: such processors were left out of the core array, so each would
    // be traced as an inconsistency.
    if (e.currentState == kProcStateNotInstalled) continue;
    PD_TOPO_CORE* core = findCore(topo, e.hwProcessorId.load());
    if (core == nullptr) {
      traceIf(kTraceBase,
              "debug- _pdTopoRereadGpci- Inconsistent information from ordax, core %d is in timebase data, but "
              "wasn't in config data.\n",
              static_cast<int>(e.hwProcessorId.load()));
      // A mismatch between two separate answers is not treated as an error; the other cores still
      // get their data.
      continue;
    }
    core->logicalProcIndex = e.logicalProcIndex.load();
    core->primaryAffinityDomain = e.primaryAffinityDomain.load();
    core->secondaryAffinityDomain = e.secondaryAffinityDomain.load();
  }
  return 0;
}

// Takes one chip for each element, without a filter, so chipCount is the size of the answer.
std::uint64_t _pdTopoTakeChips(PD_TOPO* topo, const Gpci& busTopology) {
  const GpciElements<ProcessorBusTopologyTypeData> elements(busTopology);
  if (const std::uint64_t rc = answerCode(busTopology, elements); rc != 0) {
    return requestFailed(topo, busTopology, rc, "Processor Bus Topology");
  }
  topo->chipCount = elements.size();
  std::free(topo->chips);
  // As with the cores, one entry is requested even for an empty answer, so that null means failure
  // only; chipCount stays 0.
  topo->chips = static_cast<PD_TOPO_CHIP*>(std::calloc(topo->chipCount == 0 ? 1 : topo->chipCount, sizeof(PD_TOPO_CHIP)));
  if (topo->chips == nullptr) {
    topo->chipCount = 0;
    topo->msg = catalogText(msg::kTopoChipArrayFailed);
    return topoCode(kPdNoMemory);
  }
  std::uint32_t nodes = 0;
  for (std::uint32_t i = 0; i < topo->chipCount; ++i) {
    const ProcessorBusTopologyTypeData& e = elements[i];
    PD_TOPO_CHIP& chip = topo->chips[i];
    const std::uint32_t flags = e.linkFlags.load();
    std::snprintf(chip.eyeCatcher, sizeof chip.eyeCatcher, "%s", "PD_TOPO_CHIP");
    chip.version = kTopoRecordVersion;
    chip.hwChipId = e.hwChipId.load();
    chip.fabricChipId = e.fabricChipId.load();
    chip.hwNodeId = e.hwNodeId.load();
    chip.linkFlags = pdTopoLinkFlags(flags, topo->mode);
    // The widths are taken from the flags as received, not from chip.linkFlags, which holds the
    // translated bits.
    chip.abcBusWidth = static_cast<std::uint8_t>(abcBusWidthBytes(flags));
    chip.wxyzBusWidth = static_cast<std::uint8_t>(wxyzBusWidthBytes(flags));
    chip.aNodeCnxnId = e.aLinkHwNodeCnxnId;
    chip.bNodeCnxnId = e.bLinkHwNodeCnxnId;
    chip.cNodeCnxnId = e.cLinkHwNodeCnxnId;
    chip.wFabricCnxnId = e.wLinkFabricCnxnId;
    chip.xFabricCnxnId = e.xLinkFabricCnxnId;
    chip.yFabricCnxnId = e.yLinkFabricCnxnId;
    chip.zFabricCnxnId = e.zLinkFabricCnxnId;
    // Distinct node ids of any value: a chip list is short, and a bitmap of
    // the first 32 ids would leave larger ones out of the count.
    bool seen = false;
    // Compares with the chips before this one and stops at the first match. Node ids 0, 0, 40, 0
    // are new at the first and third chip, so nodeCount is 2.
    for (std::uint32_t j = 0; j < i && !seen; ++j) seen = topo->chips[j].hwNodeId == chip.hwNodeId;
    if (!seen) ++nodes;
  }
  topo->nodeCount = nodes;
  return 0;
}

std::uint64_t _pdTopoRereadGpci(PD_TOPO* topo, PD_TOPO_GUTS* guts) {
  // Checked before any request is made. A non-null result is the text kept as the object's
  // message, and cores and chips stay as they were.
  if (const char* missing = reportInterfaceStatus(kGpciSystemWideRequired)) {
    topo->msg = missing;
    return topoCode(kPdTopoNoInterfaces);
  }
  Gpci& gpci = guts->gpci;

  gpciReset(gpci);
  // The outcome is not looked at here: it stays in gpci.rc, where the step that takes the answer
  // finds it through answerCode.
  gpciProcessorConfig(gpci);
  if (const std::uint64_t rc = _pdTopoTakeCores(topo, gpci); rc != 0) return rc;

  gpciReset(gpci);
  gpciProcessorFrequency(gpci);
  // Needs the core array of the step above, as the timebase step does; these two don't depend on
  // each other.
  if (const std::uint64_t rc = _pdTopoTakeFrequencies(topo, gpci); rc != 0) return rc;

  gpciReset(gpci);
  gpciTimebaseByProcessor(gpci);
  if (const std::uint64_t rc = _pdTopoTakeTimebaseData(topo, gpci); rc != 0) return rc;

  gpciReset(gpci);
  gpciProcessorBusTopology(gpci);
  // A failure here leaves new cores beside the chips of an earlier read, so a caller has to go by
  // the return code and not by the presence of data.
  if (const std::uint64_t rc = _pdTopoTakeChips(topo, gpci); rc != 0) return rc;

  if (traceOn(kTraceBase)) {
    PrintBuffer pb(traceFile);
    PD_TOPO::dump(pb, "_pdTopoRereadGpci- PD_TOPO (output)", topo);
  }
  return 0;
}

}  // namespace ombrix
