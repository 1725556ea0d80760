// The performance-counter-information call: every request type answered
// from the machine, from the first element at or after the index asked for,
// as many whole elements as fit, with buffer-too-small when more remain.
#include <algorithm>
#include <cstring>

#include "device/gpci_records.h"
#include "device/hv_codes.h"
#include "sim/sim_internal.h"

namespace ombrix::sim {

namespace {

// As a start index, all ones selects no position: the answer begins at the first element, or, for
// timebase-by-partition from a known caller, holds that caller's partition alone.
constexpr std::uint32_t kStartFromFirst = 0xFFFFFFFF;

// The call's view of one request: how many elements, their ordering keys,
// their lengths and how to write one.
struct Answer {
  // Held by reference, so an Answer must not outlive the machine it reads; gpciCall builds one per
  // request and drops it on return.
  const Machine& m;
  const GpciRequestInfo* info;
  GpciRequest type;
  std::uint8_t version;
  // One timebase for the whole answer: the counters of all its elements are read at this time, so
  // they can be compared with each other.
  std::uint64_t now;
  bool backwards;

  // Picks the list that `i` indexes in key, length and write. The switches must agree on the list
  // for each type, or an index valid here would run off the end of another one. A type without a
  // case would count 0 and give an empty answer.
  std::size_t count() const {
    switch (type) {
      case GpciRequest::TimebaseByProcessor:
      case GpciRequest::ProcessorConfig:
      case GpciRequest::ProcessorFrequency:
      case GpciRequest::ProcessorCorePurr: return m.cores.size();
      case GpciRequest::TimebaseByPartition:
      case GpciRequest::RunInstByPartition:
      case GpciRequest::AffinityByPartition:
      case GpciRequest::PartitionHypQueueingTimes:
      case GpciRequest::InstCountByPartition: return m.partitions.size();
      case GpciRequest::SystemPerfCapabilities: return 1;
      case GpciRequest::BusABCLinksByChip:
      case GpciRequest::BusWXYZLinksByChip:
      case GpciRequest::BusGXLinksByChip:
      case GpciRequest::BusMCLinksByChip:
      case GpciRequest::ProcessorBusTopology: return m.chips.size();
      case GpciRequest::AffinityByVirtualProc: return m.vps.size();
      case GpciRequest::AffinityByDomain: return m.domains.size();
    }
    return 0;
  }

  // Elements are kept in ascending key order.
  std::uint64_t key(std::size_t i) const {
    switch (type) {
      case GpciRequest::TimebaseByProcessor:
      case GpciRequest::ProcessorConfig:
      case GpciRequest::ProcessorFrequency:
      case GpciRequest::ProcessorCorePurr: return m.cores[i].physIndex;
      case GpciRequest::TimebaseByPartition:
      case GpciRequest::RunInstByPartition:
      case GpciRequest::AffinityByPartition:
      case GpciRequest::PartitionHypQueueingTimes:
      case GpciRequest::InstCountByPartition: return m.partitions[i].id;
      case GpciRequest::SystemPerfCapabilities: return 0;
      case GpciRequest::BusABCLinksByChip:
      case GpciRequest::BusWXYZLinksByChip:
      case GpciRequest::BusGXLinksByChip:
      case GpciRequest::BusMCLinksByChip:
      case GpciRequest::ProcessorBusTopology: return m.chips[i].hwChipId;
      // Both ids go into one number so that a single comparison orders by partition, then by
      // virtual processor: lp 3, vp 2 gives 3 * 65536 + 2 = 196610. The cast comes before the
      // shift because a 16-bit lp would otherwise be shifted as a signed int and overflow from
      // 0x8000 on.
      case GpciRequest::AffinityByVirtualProc: return static_cast<std::uint64_t>(m.vps[i].lp) << 16 | m.vps[i].vp;
      case GpciRequest::AffinityByDomain: return m.domains[i].primary;
    }
    return 0;
  }

  // Depends on the negotiated version, not on the one asked for: up to the fixed-layout limit the
  // element has the table's length, above it one entry per domain follows the header.
  bool variable() const { return type == GpciRequest::AffinityByPartition && version > kGpciFixedLayoutMaxVersion; }

  std::size_t length(std::size_t i) const {
    if (!variable()) return info->elementLength;
    // Must match what write produces: a partition with three domains takes the header plus three
    // entries, one with none the header alone.
    return sizeof(AffinityByPartitionTypeData) + m.partitions[i].domains.size() * sizeof(AffinityDomainEntry);
  }

  // Counters go through here rather than straight from the set, so that a backwards fault reaches
  // them: 1000 is then presented as 500.
  std::uint64_t value(const CounterSet& set, std::size_t k, const CounterSet::Point& p) const {
    return faulted(set.value(k, p), backwards);
  }

  void write(std::size_t i, std::uint8_t* out, std::size_t len) const;
};

// `len` must come from length(i) for the same element, and `out` must have that many bytes left;
// nothing is checked here.
void Answer::write(std::size_t i, std::uint8_t* out, std::size_t len) const {
  // Clears whatever the caller's buffer held. The cases below rely on it: reserved fields,
  // controllers that are not configured and the skipped fields of cores that do not run read as
  // zero.
  std::memset(out, 0, len);
  switch (type) {
    case GpciRequest::TimebaseByProcessor: {
      const SimCore& c = m.cores[i];
      // A core that is not installed still has its chip looked up for module, domain and node, so
      // c.chip must be a valid index for it too; just the chip id and processor version are
      // replaced by the marker.
      const bool installed = c.state != kProcStateNotInstalled;
      auto* e = reinterpret_cast<TimebaseByProcessorTypeData*>(out);
      e->partitionCycles.store(value(c.counters, kCcPartitionCycles, c.counters.at(m.lines, now)));
      e->hwProcessorId.store(c.hwProcId);
      e->currentOwningPart.store(c.owner);
      e->currentState = c.state;
      e->interfaceVersion = 1;
      e->hardwareChipId.store(installed ? m.chips[c.chip].hwChipId : kNotInstalled);
      e->hardwareModuleId.store(m.chips[c.chip].module);
      e->primaryAffinityDomain.store(m.chips[c.chip].hwChipId);
      e->secondaryAffinityDomain.store(m.chips[c.chip].node);
      e->processorVersion.store(installed ? m.pvr : kNotInstalled);
      e->logicalProcIndex.store(c.logicalIndex);
      e->procIdRegister.store(c.pir);
      e->physProcIndex.store(c.physIndex);
      break;
    }
    case GpciRequest::TimebaseByPartition: {
      const SimPartition& p = m.partitions[i];
      // Evaluated once and shared by the counters below, so that they all describe the same
      // moment.
      const auto pt = p.counters.at(m.lines, now);
      auto* e = reinterpret_cast<TimebaseByPartitionTypeData*>(out);
      e->partitionId.store(p.id);
      e->entitledTimebaseCycles.store(value(p.counters, kPcEntitled, pt));
      e->cappedTimebaseCycles.store(value(p.counters, kPcCapped, pt));
      e->uncappedTimebaseCycles.store(value(p.counters, kPcUncapped, pt));
      // Idle is what the entitlement leaves, so that the shares add up exactly.
      const std::uint64_t entitled = value(p.counters, kPcEntitled, pt);
      // Worked out from the presented values, so the sum also holds under a backwards fault, where
      // each is halved and rounded down: entitled 101, capped 60 and donated 11 become 50, 30 and
      // 5, leaving 15 idle. Uncapped cycles lie outside the entitlement and are not counted.
      const std::uint64_t used = value(p.counters, kPcCapped, pt) + value(p.counters, kPcDonated, pt);
      e->donatedTimebaseCycles.store(value(p.counters, kPcDonated, pt));
      // The comparison keeps the unsigned difference from wrapping to a huge count when the used
      // cycles exceed the entitlement.
      e->idleTimebaseCycles.store(entitled > used ? entitled - used : 0);
      break;
    }
    case GpciRequest::RunInstByPartition: {
      const SimPartition& p = m.partitions[i];
      const auto pt = p.counters.at(m.lines, now);
      auto* e = reinterpret_cast<RunInstByPartitionTypeData*>(out);
      e->partitionId.store(p.id);
      e->instructionsCompleted.store(value(p.counters, kPcInstructions, pt));
      e->totalHypervisorCycles.store(value(p.counters, kPcHypCycles, pt));
      break;
    }
    case GpciRequest::InstCountByPartition: {
      const SimPartition& p = m.partitions[i];
      auto* e = reinterpret_cast<InstCountByPartitionTypeData*>(out);
      e->partitionId.store(p.id);
      e->instructionsCompleted.store(value(p.counters, kPcInstructions, p.counters.at(m.lines, now)));
      e->timeCollected.store(now);
      break;
    }
    case GpciRequest::PartitionHypQueueingTimes: {
      const SimPartition& p = m.partitions[i];
      const auto pt = p.counters.at(m.lines, now);
      auto* e = reinterpret_cast<PartitionHypQueueingTimesTypeData*>(out);
      e->lpIndex.store(p.id);
      // The record's nine words are filled by position, from kPcTbWaitEnt (k = 0) to
      // kPcDedDonateDisp (k = 8). The enum and the record must keep the same order; a counter
      // inserted in between would shift every later field.
      Be64* words = &e->tbWaitingForEntitlement;
      for (int k = 0; k < 9; ++k) words[k].store(value(p.counters, kPcTbWaitEnt + k, pt));
      break;
    }
    case GpciRequest::SystemPerfCapabilities: {
      auto* e = reinterpret_cast<SystemPerfCapabilitiesTypeData*>(out);
      // Answered even when performance data is not allowed or a request class is switched off,
      // which is how a caller can find out why other requests are refused.
      e->flags.store((m.allowedPerfData ? 0x01000000u : 0) | (m.gaRequestsValid ? kCapGaRequestsValid : 0) |
                     (m.expandedRequestsValid ? kCapExpandedRequestsValid : 0));
      break;
    }
    case GpciRequest::BusABCLinksByChip:
    case GpciRequest::BusWXYZLinksByChip: {
      const SimChip& ch = m.chips[i];
      const auto pt = ch.counters.at(m.lines, now);
      // The two records share one layout: chip id at offset 0, total at 16, then one 8-byte idle
      // count per link from 24. They differ in their counters and in taking three links or four.
      const bool abc = type == GpciRequest::BusABCLinksByChip;
      storeBe<std::uint32_t>(out, ch.hwChipId);
      storeBe<std::uint64_t>(out + 16, value(ch.counters, abc ? kChTotalAbc : kChTotalWxyz, pt));
      const int first = abc ? 0 : 3, n = abc ? 3 : 4;
      for (int l = 0; l < n; ++l) {
        // For the W to Z record, l = 2 is link Y: counter 5 + 2 = 7, links[3 + 2], written at
        // offset 24 + 16 = 40. The untrained marker bypasses value(), so a backwards fault leaves
        // it whole.
        const int counter = (abc ? kChIdleA : kChIdleW) + l;
        storeBe<std::uint64_t>(out + 24 + 8 * l,
                               ch.links[first + l].trained ? value(ch.counters, counter, pt) : kLinkUntrained);
      }
      break;
    }
    case GpciRequest::BusMCLinksByChip: {
      const SimChip& ch = m.chips[i];
      const auto pt = ch.counters.at(m.lines, now);
      auto* e = reinterpret_cast<BusMCLinksByChipTypeData*>(out);
      e->hwChipId.store(ch.hwChipId);
      // Two controllers only, although a chip can hold four: the counter set has room for eight
      // memory words, 9 to 16, and the second controller's start at 9 + 4 = 13.
      for (int k = 0; k < 2; ++k) {
        if (!ch.mc[k].configured) continue;
        Be64* words = &e->mc[k].frames;
        for (int w = 0; w < 4; ++w) words[w].store(value(ch.counters, kChMc + 4 * k + w, pt));
      }
      break;
    }
    case GpciRequest::BusGXLinksByChip: {
      const SimChip& ch = m.chips[i];
      const auto pt = ch.counters.at(m.lines, now);
      auto* e = reinterpret_cast<BusGXLinksByChipTypeData*>(out);
      e->hwChipId.store(ch.hwChipId);
      for (int k = 0; k < 2; ++k) {
        if (!ch.gx[k].configured) continue;
        Be64* words = &e->gx[k].inAddrCycles;
        // Ten words per controller in record order: the first uses counters 17 to 26, the second
        // 27 to 36, the last before kChCount.
        for (int w = 0; w < 10; ++w) words[w].store(value(ch.counters, kChGx + 10 * k + w, pt));
      }
      break;
    }
    case GpciRequest::ProcessorConfig: {
      const SimCore& c = m.cores[i];
      const SimChip& ch = m.chips[c.chip];
      auto* e = reinterpret_cast<ProcessorConfigTypeData*>(out);
      e->physicalProcessorIndex.store(c.physIndex);
      e->hwNodeId.store(ch.node);
      // The card repeats the node number, as the machine model keeps no card of its own.
      e->hwCardId.store(ch.node);
      e->physicalModuleId.store(ch.module);
      // The position in the chip list, which need not equal the hardware chip id that the per-chip
      // requests use as their key.
      e->physicalChipIndex.store(ch.ordinal);
      e->hwProcId.store(c.hwProcId);
      e->procIdRegister.store(c.pir);
      e->procState = c.state;
      e->currentOwningPart.store(c.owner);
      e->procVersionRegister.store(c.state != kProcStateNotInstalled ? m.pvr : kNotInstalled);
      break;
    }
    case GpciRequest::ProcessorFrequency: {
      const SimCore& c = m.cores[i];
      auto* e = reinterpret_cast<ProcessorFrequencyTypeData*>(out);
      e->physicalProcessorIndex.store(c.physIndex);
      e->hwProcId.store(c.hwProcId);
      // Relies on the numeric order of the states: those below shared leave both frequencies at
      // zero.
      if (c.state >= kProcStateShared) {
        e->nominalFrequency.store(c.nominalMHz);
        e->currentFrequency.store(c.currentMHz);
      }
      break;
    }
    case GpciRequest::ProcessorCorePurr: {
      const SimCore& c = m.cores[i];
      auto* e = reinterpret_cast<ProcessorCorePurrTypeData*>(out);
      e->physicalProcessorIndex.store(c.physIndex);
      e->hwProcId.store(c.hwProcId);
      // A core that does not run reports no timebase and no counts.
      if (c.state >= kProcStateShared) {
        const auto pt = c.counters.at(m.lines, now);
        e->coreAllThreadsRunCyclesAny.store(value(c.counters, kCcRunCyclesAny, pt));
        // The same time at which the counts beside it are read, so the differences between two
        // answers give exact rates.
        e->timebase.store(now);
        e->corePurr.store(value(c.counters, kCcPurr, pt));
        e->coreAllThreadsRunCycles.store(value(c.counters, kCcRunCycles, pt));
        e->coreRunInstructions.store(value(c.counters, kCcInstructions, pt));
      }
      break;
    }
    case GpciRequest::ProcessorBusTopology: {
      const SimChip& ch = m.chips[i];
      auto* e = reinterpret_cast<ProcessorBusTopologyTypeData*>(out);
      e->hwChipId.store(ch.hwChipId);
      e->hwNodeId.store(ch.node);
      e->fabricChipId.store(ch.fabricChipId);
      // Must stay in the order of SimChip::links, A, B, C, then W, X, Y, Z, since the loop below
      // pairs the two by index.
      static constexpr std::uint32_t kActive[kLinkCount] = {kLinkAActive, kLinkBActive, kLinkCActive, kLinkWActive,
                                                            kLinkXActive, kLinkYActive, kLinkZActive};
      std::uint32_t flags = 0;
      for (int l = 0; l < kLinkCount; ++l) flags |= ch.links[l].active ? kActive[l] : 0;
      flags |= ch.abcWidth4 ? 0x01000000u : 0;
      flags |= ch.wxyzWidth4 ? 0x00010000u : 0;
      flags |= ch.mc[0].configured ? kLinkMc0Configured : 0;
      flags |= ch.mc[1].configured ? kLinkMc1Configured : 0;
      // The generations describe their I/O differently: Quenby reports host bridges and the third
      // and fourth memory controllers, the others their GX controllers. Settings of the other kind
      // are ignored here.
      if (m.generation == Generation::Quenby) {
        flags |= ch.phb[0] ? kLinkPhb0 : 0;
        flags |= ch.phb[1] ? kLinkPhb1 : 0;
        flags |= ch.phb[2] ? kLinkPhb2 : 0;
        flags |= ch.mc[2].configured ? kLinkMc2Configured : 0;
        flags |= ch.mc[3].configured ? kLinkMc3Configured : 0;
      } else {
        flags |= ch.gx[0].configured ? kLinkGx0Configured : 0;
        flags |= ch.gx[1].configured ? kLinkGx1Configured : 0;
      }
      e->linkFlags.store(flags);
      // The connection ids are consecutive bytes in two runs, three from the A link and four from
      // the W link, so each run has its own starting field.
      std::uint8_t* ids = &e->aLinkHwNodeCnxnId;
      for (int l = 0; l < 3; ++l) ids[l] = ch.links[l].cnxnId;
      ids = &e->wLinkFabricCnxnId;
      for (int l = 0; l < 4; ++l) ids[l] = ch.links[3 + l].cnxnId;
      break;
    }
    case GpciRequest::AffinityByDomain: {
      const SimDomain& d = m.domains[i];
      auto* e = reinterpret_cast<AffinityByDomainTypeData*>(out);
      e->primaryAffinityDomain.store(d.primary);
      e->secondaryAffinityDomain.store(d.secondary);
      e->processorTotalUnits.store(d.procTotalUnits);
      e->processorDedicatedUnitsFree.store(d.procDedicatedFree);
      e->processorSharedUnitsFree.store(d.procSharedFree);
      e->memoryTotal.store(d.memTotal);
      e->memoryFree.store(d.memFree);
      e->numLpsInDomain.store(d.numLps);
      break;
    }
    case GpciRequest::AffinityByPartition: {
      const SimPartition& p = m.partitions[i];
      auto* e = reinterpret_cast<AffinityByPartitionTypeData*>(out);
      e->xPartId.store(p.id);
      e->assignmentOrder.store(p.assignmentOrder);
      e->assignedSpread = p.spread;
      e->affinityScore = p.score;
      // The fixed layout ends here; length() has reserved no room for entries in that case.
      if (!variable()) break;
      e->xNumAffDomainElements.store(static_cast<std::uint16_t>(p.domains.size()));
      e->xAffDomainElementSize.store(sizeof(AffinityDomainEntry));
      auto* entry = reinterpret_cast<AffinityDomainEntry*>(out + sizeof(AffinityByPartitionTypeData));
      // Writes one entry per domain, the number that length() allowed for. d.chip is an index into
      // the chip list and is turned into the hardware chip id, cut to 16 bits.
      for (const SimDomainEntry& d : p.domains) {
        entry->primaryAffinityDomain.store(static_cast<std::uint16_t>(m.chips[d.chip].hwChipId));
        entry->secondaryAffinityDomain.store(static_cast<std::uint16_t>(m.chips[d.chip].node));
        entry->dedicatedProcUnitsAllocated.store(d.procUnits);
        entry->dedicatedMemUnitsDefault.store(d.memLmbs);
        ++entry;
      }
      break;
    }
    case GpciRequest::AffinityByVirtualProc: {
      const SimVirtualProc& v = m.vps[i];
      auto* e = reinterpret_cast<AffinityByVirtualProcTypeData*>(out);
      e->lpIndex.store(v.lp);
      e->virtualProcessorIndex.store(v.vp);
      e->homeProcessor.store(v.homeProc);
      // Home chip and node are stored as the machine holds them, without a lookup through the chip
      // list as in the partition's domain entries.
      e->homePrimaryAffinityDomain.store(v.homeChip);
      e->homeSecondaryAffinityDomain.store(v.homeNode);
      break;
    }
  }
}

// Types whose answers need the capability flags switched on.
bool expandedType(GpciRequest t) { return static_cast<std::uint32_t>(t) >= 0x90; }

// Splits a combined code: the detailed part goes into the parameter block, the general part
// becomes the call's return code. It needs a buffer that holds the block, so the length check in
// gpciCall cannot use it.
std::int64_t finish(PerformanceDataInfoParms* parms, std::uint64_t code) {
  parms->xOutDetailedRc.store(hvDetailedRc(code));
  return hvReturnCode(code);
}

}  // namespace

std::int64_t gpciCall(const Machine& m, std::uint8_t* buffer, std::size_t length, std::uint64_t now,
                      std::uint16_t caller) {
  // With no room for the parameter block there is nowhere to put a detailed code, so the buffer
  // stays untouched.
  if (length < sizeof(PerformanceDataInfoParms)) return hvReturnCode(hv::PrivInvalidLen);
  auto* parms = reinterpret_cast<PerformanceDataInfoParms*>(buffer);
  // The output fields are cleared before the first check, so that an early refusal does not leave
  // the caller's old values in them. The start indexes are read but not advanced; a caller that
  // continues a partial answer sets the next one itself.
  parms->xOutReturnedValues.store(0);
  parms->xOutDetailedRc.store(0);
  parms->xOutCounterValueElementSize.store(0);
  parms->xOutPerfDataVersion = 0;
  if (std::any_of(std::begin(parms->xRsvd), std::end(parms->xRsvd), [](std::uint8_t b) { return b != 0; })) {
    return finish(parms, hv::ParmRsvdFieldNotZero);
  }
  const std::uint32_t code = parms->xInCounterRequest.load();
  const GpciRequestInfo* info = gpciRequestInfo(code);
  if (info == nullptr) return finish(parms, hv::NotAvailableParm);
  const GpciRequest type = info->code;
  // A partition may always ask for its own timebase-by-partition counters:
  // the start index all ones names the partition that asks.
  const std::uint32_t start = parms->xInOutStartIndex.load();
  // A caller of 0 is unknown and gets no exception; for it all ones means the first partition,
  // subject to the privilege check.
  const bool ownPartition = type == GpciRequest::TimebaseByPartition && start == kStartFromFirst && caller != 0;
  // The exception for the caller's own counters holds for the all-ones index alone: naming its own
  // id is refused like any other. This check precedes the next, so a caller without permission
  // sees the privilege code even if the type is switched off.
  if (!m.allowedPerfData && !ownPartition && type != GpciRequest::TimebaseByProcessor &&
      type != GpciRequest::SystemPerfCapabilities) {
    return finish(parms, hv::Privilege);
  }
  // Codes from 0x90 on depend on the expanded flag, lower ones on the other. Types that passed the
  // privilege check by exception still need their flag.
  if (type != GpciRequest::SystemPerfCapabilities &&
      !(expandedType(type) ? m.expandedRequestsValid : m.gaRequestsValid)) {
    return finish(parms, hv::NotAvailableParm);
  }
  // Version 0 counts as 1, and the machine's own version is the ceiling: asking for 8 from a
  // machine at 6 gives 6, and the elements are laid out for that.
  const std::uint8_t asked = std::max<std::uint8_t>(parms->xInPerfDataVersion, 1);
  const std::uint8_t version = std::min(asked, m.interfaceVersion);
  parms->xOutPerfDataVersion = version;
  parms->xOutCounterValueElementSize.store(info->elementLength);

  // Taken once per request, because each call advances the faults' counts, and after the refusals
  // above, so that a refused request uses up none of a fault's skips or applications.
  const SimFault* fault = takeFault(m, code);
  if (fault != nullptr && fault->kind == FaultKind::ReturnCode) return finish(parms, fault->code);
  // Claims that more remains while returning nothing: the count is still zero from above.
  if (fault != nullptr && fault->kind == FaultKind::EmptyPartial) return finish(parms, hv::PrivBufferTooSmall);

  const Answer answer{m, info, type, version, now, fault != nullptr && fault->kind == FaultKind::Backwards};
  std::uint8_t* data = buffer + sizeof(PerformanceDataInfoParms);
  // Limited by the hypervisor's data area as well as by the buffer, so a larger buffer gains
  // nothing beyond that size.
  const std::size_t room = std::min(length - sizeof(PerformanceDataInfoParms), kHcallDataAreaSize);
  const std::size_t all = answer.count();
  // The number left out is capped at what exists, so 100 out of 4 gives 0 instead of wrapping.
  // Because the end itself moves, the missing elements are not reported as remaining.
  std::size_t n =
      fault != nullptr && fault->kind == FaultKind::FewerElements ? all - std::min<std::size_t>(fault->count, all) : all;

  // The first element at or after the index asked for (all ones: the
  // first, or the asking partition's own only).
  std::size_t i = 0;
  if (ownPartition) {
    while (i < n && answer.key(i) < caller) ++i;
    // Narrows the range to one element, or to none when the caller is not in the list; the latter
    // returns success with a count of zero.
    n = i < n && answer.key(i) == caller ? i + 1 : i;
  } else if (start != kStartFromFirst && type != GpciRequest::SystemPerfCapabilities) {
    std::uint64_t from = start;
    // Builds the same combined number as key(). With a start of all ones this branch is skipped
    // and the secondary index has no effect.
    if (type == GpciRequest::AffinityByVirtualProc) from = from << 16 | parms->xInOutSecondaryIndex.load();
    std::size_t lo = 0, hi = n;
    // Binary search for the first key not below `from`, which is why keys must ascend: with keys
    // 1, 4, 9 and from 5 it ends at index 2. Past the last key it ends at n, giving an empty
    // success.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (answer.key(mid) < from) lo = mid + 1; else hi = mid;
    }
    i = lo;
  }
  std::size_t used = 0, returned = 0;
  for (; i < n; ++i) {
    const std::size_t len = answer.length(i);
    // Elements are not split: with 250 bytes of room and 100-byte elements two are written and `i`
    // stays on the third, which the return code below depends on.
    if (used + len > room) break;
    answer.write(i, data + used, len);
    used += len;
    ++returned;
  }
  // Overrides the header after the real elements are written, so the claim can exceed the data
  // behind it: the defaults of 100 and 48 announce 4800 bytes. It reports success even if the loop
  // stopped for lack of room.
  if (fault != nullptr && fault->kind == FaultKind::Oversize) {
    parms->xOutReturnedValues.store(fault->count);
    parms->xOutCounterValueElementSize.store(fault->elementSize);
    parms->xOutPerfDataVersion = 3;
    return 0;
  }
  parms->xOutReturnedValues.store(static_cast<std::uint16_t>(returned));
  // Lengths differ per element here, so the size reported is the header's alone; a reader steps on
  // by adding the entry count times the entry size found in each element.
  if (answer.variable()) parms->xOutCounterValueElementSize.store(sizeof(AffinityByPartitionTypeData));
  // Buffer-too-small still comes with the elements already written and counted, so the caller can
  // use them and ask again for the rest.
  return i < n ? finish(parms, hv::PrivBufferTooSmall) : 0;
}

}  // namespace ombrix::sim
