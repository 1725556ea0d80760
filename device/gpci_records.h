// Performance-counter-information call: the parameter block, the request
// types and every element layout the call returns. All records are the
// hypervisor's big-endian memory images; bytes marked rsvd are reserved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/byteorder.h"

namespace ombrix {

// The 32-byte parameter block at the start of the call buffer.
struct PerformanceDataInfoParms {
  Be32 xInCounterRequest;
  Be32 xInOutStartIndex;
  Be16 xInOutSecondaryIndex;
  Be16 xOutReturnedValues;
  Be32 xOutDetailedRc;
  Be16 xOutCounterValueElementSize;
  std::uint8_t xInPerfDataVersion;
  std::uint8_t xOutPerfDataVersion;
  std::uint8_t xRsvd[12];
};
static_assert(sizeof(PerformanceDataInfoParms) == 32);
static_assert(offsetof(PerformanceDataInfoParms, xInOutStartIndex) == 0x04);
static_assert(offsetof(PerformanceDataInfoParms, xInOutSecondaryIndex) == 0x08);
static_assert(offsetof(PerformanceDataInfoParms, xOutReturnedValues) == 0x0A);
static_assert(offsetof(PerformanceDataInfoParms, xOutDetailedRc) == 0x0C);
static_assert(offsetof(PerformanceDataInfoParms, xOutCounterValueElementSize) == 0x10);
static_assert(offsetof(PerformanceDataInfoParms, xInPerfDataVersion) == 0x12);
static_assert(offsetof(PerformanceDataInfoParms, xOutPerfDataVersion) == 0x13);
static_assert(offsetof(PerformanceDataInfoParms, xRsvd) == 0x14);

// The data layout version the agent asks for.
inline constexpr std::uint8_t kGpciPerfDataVersion = 8;
// Above this returned version, element sizes come from the answer.
inline constexpr std::uint8_t kGpciFixedLayoutMaxVersion = 2;

enum class GpciRequest : std::uint32_t {
  TimebaseByProcessor = 0x10,
  TimebaseByPartition = 0x20,
  RunInstByPartition = 0x30,
  SystemPerfCapabilities = 0x40,
  BusABCLinksByChip = 0x50,
  BusWXYZLinksByChip = 0x60,
  BusGXLinksByChip = 0x70,
  BusMCLinksByChip = 0x80,
  ProcessorConfig = 0x90,
  ProcessorFrequency = 0x91,
  ProcessorCorePurr = 0x94,
  AffinityByVirtualProc = 0xA0,
  AffinityByDomain = 0xB0,
  AffinityByPartition = 0xB1,
  ProcessorBusTopology = 0xD0,
  PartitionHypQueueingTimes = 0xE0,
  InstCountByPartition = 0x100,
};

// Where an element keeps its index: byte offset and width (0 = none).
struct GpciIndexField {
  std::uint8_t offset;
  std::uint8_t width;
};

struct GpciRequestInfo {
  GpciRequest code;
  std::string_view operation;
  std::uint16_t elementLength;  // counts only for returned versions up to 2
  GpciIndexField index;
  GpciIndexField secondary;
};

inline constexpr std::array<GpciRequestInfo, 17> kGpciRequests{{
    {GpciRequest::TimebaseByProcessor, "gpciTimebaseByProcessor", 48, {44, 4}, {0, 0}},
    {GpciRequest::TimebaseByPartition, "gpciTimebaseByPartition", 48, {0, 8}, {0, 0}},
    {GpciRequest::RunInstByPartition, "gpciRunInstByPartition", 24, {0, 8}, {0, 0}},
    {GpciRequest::SystemPerfCapabilities, "gpciSystemPerfCapabilities", 16, {0, 0}, {0, 0}},
    {GpciRequest::BusABCLinksByChip, "gpciBusABCLinksByChip", 80, {0, 4}, {0, 0}},
    {GpciRequest::BusWXYZLinksByChip, "gpciBusWXYZLinksByChip", 96, {0, 4}, {0, 0}},
    {GpciRequest::BusGXLinksByChip, "gpciBusGXLinksByChip", 176, {0, 4}, {0, 0}},
    {GpciRequest::BusMCLinksByChip, "gpciBusMCLinksByChip", 80, {0, 4}, {0, 0}},
    {GpciRequest::ProcessorConfig, "gpciProcessorConfig", 40, {0, 4}, {0, 0}},
    {GpciRequest::ProcessorFrequency, "gpciProcessorFrequency", 32, {0, 4}, {0, 0}},
    {GpciRequest::ProcessorCorePurr, "gpciProcessorCorePurr", 48, {0, 4}, {0, 0}},
    {GpciRequest::AffinityByVirtualProc, "gpciAffinityByVirtualProc", 32, {0, 2}, {2, 2}},
    {GpciRequest::AffinityByDomain, "gpciAffinityByDomain", 48, {0, 2}, {0, 0}},
    {GpciRequest::AffinityByPartition, "gpciAffinityByPartition", 16, {0, 2}, {0, 0}},
    {GpciRequest::ProcessorBusTopology, "gpciProcessorBusTopology", 32, {0, 4}, {0, 0}},
    {GpciRequest::PartitionHypQueueingTimes, "gpciPartitionHypQueueingTimes", 80, {0, 2}, {0, 0}},
    {GpciRequest::InstCountByPartition, "gpciInstCountByPartition", 24, {0, 2}, {0, 0}},
}};

// The table row of a request code, or null for an unknown code.
constexpr const GpciRequestInfo* gpciRequestInfo(std::uint32_t code) noexcept {
  for (const auto& info : kGpciRequests) {
    if (static_cast<std::uint32_t>(info.code) == code) return &info;
  }
  return nullptr;
}

// Reads an index field of an element (big-endian, width 2, 4 or 8).
inline std::uint64_t gpciLoadIndex(const std::uint8_t* element, GpciIndexField field) noexcept {
  switch (field.width) {
    case 2: return loadBe<std::uint16_t>(element + field.offset);
    case 4: return loadBe<std::uint32_t>(element + field.offset);
    case 8: return loadBe<std::uint64_t>(element + field.offset);
    default: return 0;
  }
}

// Processor states of types 0x10 and 0x90 (1: not installed, skipped by readers).
inline constexpr std::uint8_t kProcStateNotInstalled = 1;
inline constexpr std::uint8_t kProcStateGuardedOff = 2;
inline constexpr std::uint8_t kProcStateUnlicensed = 3;
inline constexpr std::uint8_t kProcStateShared = 4;
inline constexpr std::uint8_t kProcStateBorrowed = 5;
inline constexpr std::uint8_t kProcStateDedicated = 6;
inline constexpr std::uint16_t kNoOwningPartition = 0xFFFF;
inline constexpr std::uint32_t kNotInstalled = 0xFFFFFFFF;

// Assigned spread values of type 0xB1.
inline constexpr std::uint8_t kSpreadContainPrimary = 1;
inline constexpr std::uint8_t kSpreadContainSecondary = 2;
inline constexpr std::uint8_t kSpreadSpreadSecondary = 3;
inline constexpr std::uint8_t kSpreadWhereverFits = 4;

// 0x10, one element per physical processor core.
struct TimebaseByProcessorTypeData {
  Be64 partitionCycles;
  Be32 hwProcessorId;
  Be16 currentOwningPart;
  std::uint8_t currentState;
  std::uint8_t interfaceVersion;  // 0: procIdRegister and physProcIndex are not valid
  Be32 hardwareChipId;
  Be32 hardwareModuleId;
  Be32 primaryAffinityDomain;
  Be32 secondaryAffinityDomain;
  Be32 processorVersion;
  Be16 logicalProcIndex;
  std::uint8_t rsvd38[2];
  Be32 procIdRegister;
  Be32 physProcIndex;
};
static_assert(sizeof(TimebaseByProcessorTypeData) == 48);
static_assert(offsetof(TimebaseByProcessorTypeData, hwProcessorId) == 8);
static_assert(offsetof(TimebaseByProcessorTypeData, currentOwningPart) == 12);
static_assert(offsetof(TimebaseByProcessorTypeData, currentState) == 14);
static_assert(offsetof(TimebaseByProcessorTypeData, interfaceVersion) == 15);
static_assert(offsetof(TimebaseByProcessorTypeData, hardwareChipId) == 16);
static_assert(offsetof(TimebaseByProcessorTypeData, hardwareModuleId) == 20);
static_assert(offsetof(TimebaseByProcessorTypeData, primaryAffinityDomain) == 24);
static_assert(offsetof(TimebaseByProcessorTypeData, secondaryAffinityDomain) == 28);
static_assert(offsetof(TimebaseByProcessorTypeData, processorVersion) == 32);
static_assert(offsetof(TimebaseByProcessorTypeData, logicalProcIndex) == 36);
static_assert(offsetof(TimebaseByProcessorTypeData, procIdRegister) == 40);
static_assert(offsetof(TimebaseByProcessorTypeData, physProcIndex) == 44);

// 0x20, one element per partition; cumulative timebase counts.
struct TimebaseByPartitionTypeData {
  Be64 partitionId;
  Be64 entitledTimebaseCycles;
  Be64 cappedTimebaseCycles;
  Be64 uncappedTimebaseCycles;
  Be64 donatedTimebaseCycles;
  Be64 idleTimebaseCycles;
};
static_assert(sizeof(TimebaseByPartitionTypeData) == 48);
static_assert(offsetof(TimebaseByPartitionTypeData, entitledTimebaseCycles) == 8);
static_assert(offsetof(TimebaseByPartitionTypeData, cappedTimebaseCycles) == 16);
static_assert(offsetof(TimebaseByPartitionTypeData, uncappedTimebaseCycles) == 24);
static_assert(offsetof(TimebaseByPartitionTypeData, donatedTimebaseCycles) == 32);
static_assert(offsetof(TimebaseByPartitionTypeData, idleTimebaseCycles) == 40);

// 0x30, one element per partition.
struct RunInstByPartitionTypeData {
  Be64 partitionId;
  Be64 instructionsCompleted;
  Be64 totalHypervisorCycles;
};
static_assert(sizeof(RunInstByPartitionTypeData) == 24);
static_assert(offsetof(RunInstByPartitionTypeData, instructionsCompleted) == 8);
static_assert(offsetof(RunInstByPartitionTypeData, totalHypervisorCycles) == 16);

// 0x100, one element per partition.
struct InstCountByPartitionTypeData {
  Be16 partitionId;
  std::uint8_t rsvd2[6];
  Be64 instructionsCompleted;
  Be64 timeCollected;
};
static_assert(sizeof(InstCountByPartitionTypeData) == 24);
static_assert(offsetof(InstCountByPartitionTypeData, instructionsCompleted) == 8);
static_assert(offsetof(InstCountByPartitionTypeData, timeCollected) == 16);

// 0xE0, one element per partition; cumulative counts.
struct PartitionHypQueueingTimesTypeData {
  Be16 lpIndex;
  std::uint8_t rsvd2[6];
  Be64 tbWaitingForEntitlement;
  Be64 countsWaitingForEntitlement;
  Be64 tbWaitingForPhysicalProc;
  Be64 countsWaitingForPhysicalProc;
  Be64 homeProcDispatches;
  Be64 homePriAffinityDomainDispatches;
  Be64 homeSecAffinityDomainDispatches;
  Be64 remoteDispatches;
  Be64 dedicatedDonateDispatches;
};
static_assert(sizeof(PartitionHypQueueingTimesTypeData) == 80);
static_assert(offsetof(PartitionHypQueueingTimesTypeData, tbWaitingForEntitlement) == 8);
static_assert(offsetof(PartitionHypQueueingTimesTypeData, homeProcDispatches) == 40);
static_assert(offsetof(PartitionHypQueueingTimesTypeData, dedicatedDonateDispatches) == 72);

// 0x40, a single element. The first byte (Allowed Perf Data) is also the
// high byte of the flags word.
struct SystemPerfCapabilitiesTypeData {
  Be32 flags;
  std::uint8_t rsvd4[12];
};
static_assert(sizeof(SystemPerfCapabilitiesTypeData) == 16);
inline constexpr std::uint32_t kCapAllowedPerfDataMask = 0xFF000000;
inline constexpr std::uint32_t kCapGaRequestsValid = 0x00800000;
inline constexpr std::uint32_t kCapExpandedRequestsValid = 0x00400000;
inline std::uint8_t allowedPerfData(const SystemPerfCapabilitiesTypeData& e) noexcept {
  return static_cast<std::uint8_t>(e.flags.load() >> 24);
}

// 0x90, one element per physical processor core.
struct ProcessorConfigTypeData {
  Be32 physicalProcessorIndex;
  Be32 hwNodeId;
  Be32 hwCardId;
  Be32 physicalModuleId;
  Be32 physicalChipIndex;
  Be32 hwProcId;
  Be32 procIdRegister;
  std::uint8_t procState;
  std::uint8_t rsvd29;
  Be16 currentOwningPart;
  Be32 procVersionRegister;
  std::uint8_t rsvd36[4];
};
static_assert(sizeof(ProcessorConfigTypeData) == 40);
static_assert(offsetof(ProcessorConfigTypeData, hwProcId) == 20);
static_assert(offsetof(ProcessorConfigTypeData, procIdRegister) == 24);
static_assert(offsetof(ProcessorConfigTypeData, procState) == 28);
static_assert(offsetof(ProcessorConfigTypeData, currentOwningPart) == 30);
static_assert(offsetof(ProcessorConfigTypeData, procVersionRegister) == 32);

// 0x91, one element per physical processor core; frequencies in MHz, 0 = not reported.
struct ProcessorFrequencyTypeData {
  Be32 physicalProcessorIndex;
  Be32 hwProcId;
  std::uint8_t rsvd8[8];
  Be32 nominalFrequency;
  Be32 currentFrequency;
  std::uint8_t rsvd24[8];
};
static_assert(sizeof(ProcessorFrequencyTypeData) == 32);
static_assert(offsetof(ProcessorFrequencyTypeData, nominalFrequency) == 16);
static_assert(offsetof(ProcessorFrequencyTypeData, currentFrequency) == 20);

// 0x94, one element per physical processor core.
struct ProcessorCorePurrTypeData {
  Be32 physicalProcessorIndex;
  Be32 hwProcId;
  Be64 coreAllThreadsRunCyclesAny;  // hpmc2
  Be64 timebase;
  Be64 corePurr;                    // hpmc1
  Be64 coreAllThreadsRunCycles;     // hpmc4
  Be64 coreRunInstructions;         // hpmc3
};
static_assert(sizeof(ProcessorCorePurrTypeData) == 48);
static_assert(offsetof(ProcessorCorePurrTypeData, coreAllThreadsRunCyclesAny) == 8);
static_assert(offsetof(ProcessorCorePurrTypeData, timebase) == 16);
static_assert(offsetof(ProcessorCorePurrTypeData, corePurr) == 24);
static_assert(offsetof(ProcessorCorePurrTypeData, coreAllThreadsRunCycles) == 32);
static_assert(offsetof(ProcessorCorePurrTypeData, coreRunInstructions) == 40);

// 0xD0, one element per processor chip.
struct ProcessorBusTopologyTypeData {
  Be32 hwChipId;
  Be32 hwNodeId;
  Be32 fabricChipId;
  std::uint8_t rsvd12[4];
  Be32 linkFlags;
  std::uint8_t aLinkHwNodeCnxnId;
  std::uint8_t bLinkHwNodeCnxnId;
  std::uint8_t cLinkHwNodeCnxnId;
  std::uint8_t rsvd23;
  std::uint8_t wLinkFabricCnxnId;
  std::uint8_t xLinkFabricCnxnId;
  std::uint8_t yLinkFabricCnxnId;
  std::uint8_t zLinkFabricCnxnId;
  std::uint8_t rsvd28[4];
};
static_assert(sizeof(ProcessorBusTopologyTypeData) == 32);
static_assert(offsetof(ProcessorBusTopologyTypeData, linkFlags) == 16);
static_assert(offsetof(ProcessorBusTopologyTypeData, aLinkHwNodeCnxnId) == 20);
static_assert(offsetof(ProcessorBusTopologyTypeData, wLinkFabricCnxnId) == 24);
static_assert(offsetof(ProcessorBusTopologyTypeData, zLinkFabricCnxnId) == 27);

// Link flags of ProcessorBusTopologyTypeData.
inline constexpr std::uint32_t kLinkAActive = 0x80000000;
inline constexpr std::uint32_t kLinkBActive = 0x40000000;
inline constexpr std::uint32_t kLinkCActive = 0x20000000;
inline constexpr std::uint32_t kLinkAbcBusWidth = 0x03000000;  // any bit: 4 bytes, none: 8
inline constexpr std::uint32_t kLinkWActive = 0x00800000;
inline constexpr std::uint32_t kLinkXActive = 0x00400000;
inline constexpr std::uint32_t kLinkYActive = 0x00200000;
inline constexpr std::uint32_t kLinkZActive = 0x00100000;
inline constexpr std::uint32_t kLinkWxyzBusWidth = 0x00030000;  // any bit: 4 bytes, none: 8
inline constexpr std::uint32_t kLinkGx0Configured = 0x00008000;  // Marlo and Marlo+
inline constexpr std::uint32_t kLinkGx1Configured = 0x00004000;  // Marlo and Marlo+
inline constexpr std::uint32_t kLinkPhb0 = 0x00008000;           // Quenby
inline constexpr std::uint32_t kLinkPhb1 = 0x00004000;           // Quenby
inline constexpr std::uint32_t kLinkPhb2 = 0x00002000;           // Quenby
inline constexpr std::uint32_t kLinkMc0Configured = 0x00000080;
inline constexpr std::uint32_t kLinkMc1Configured = 0x00000040;
inline constexpr std::uint32_t kLinkMc2Configured = 0x00000020;  // Quenby
inline constexpr std::uint32_t kLinkMc3Configured = 0x00000010;  // Quenby

// 0xB0, one element per affinity domain.
struct AffinityByDomainTypeData {
  Be16 primaryAffinityDomain;    // chip
  Be16 secondaryAffinityDomain;  // node
  Be32 processorTotalUnits;
  Be32 processorDedicatedUnitsFree;
  Be32 processorSharedUnitsFree;
  Be32 memoryTotal;  // LMBs
  Be32 memoryFree;   // LMBs
  Be32 numLpsInDomain;
  std::uint8_t rsvd28[20];
};
static_assert(sizeof(AffinityByDomainTypeData) == 48);
static_assert(offsetof(AffinityByDomainTypeData, processorTotalUnits) == 4);
static_assert(offsetof(AffinityByDomainTypeData, memoryTotal) == 16);
static_assert(offsetof(AffinityByDomainTypeData, numLpsInDomain) == 24);

// 0xB1, one variable-length element per partition: this head, then
// xNumAffDomainElements entries of xAffDomainElementSize bytes. With a
// returned version of 2 or less the element is the head alone.
struct AffinityByPartitionTypeData {
  Be16 xPartId;
  std::uint8_t rsvd2[6];
  Be16 assignmentOrder;
  std::uint8_t assignedSpread;
  std::uint8_t affinityScore;
  Be16 xNumAffDomainElements;
  Be16 xAffDomainElementSize;
};
static_assert(sizeof(AffinityByPartitionTypeData) == 16);
static_assert(offsetof(AffinityByPartitionTypeData, assignmentOrder) == 8);
static_assert(offsetof(AffinityByPartitionTypeData, assignedSpread) == 10);
static_assert(offsetof(AffinityByPartitionTypeData, affinityScore) == 11);
static_assert(offsetof(AffinityByPartitionTypeData, xNumAffDomainElements) == 12);
static_assert(offsetof(AffinityByPartitionTypeData, xAffDomainElementSize) == 14);

// One domain entry of an AffinityByPartitionTypeData element; all zeros = empty.
struct AffinityDomainEntry {
  Be16 primaryAffinityDomain;
  Be16 secondaryAffinityDomain;
  Be32 dedicatedProcUnitsAllocated;
  Be32 dedicatedMemUnitsDefault;
  Be32 dedicatedMemUnitsRes1;
  Be32 dedicatedMemUnitsRes2;
  Be32 dedicatedMemUnits16GbPages;
  std::uint8_t rsvd24[8];
};
static_assert(sizeof(AffinityDomainEntry) == 32);
static_assert(offsetof(AffinityDomainEntry, dedicatedProcUnitsAllocated) == 4);
static_assert(offsetof(AffinityDomainEntry, dedicatedMemUnits16GbPages) == 20);

// Length of the 0xB1 element that starts at `element` (head plus entries).
inline std::size_t affinityByPartitionLength(const std::uint8_t* element) noexcept {
  return sizeof(AffinityByPartitionTypeData) +
         static_cast<std::size_t>(loadBe<std::uint16_t>(element + 12)) * loadBe<std::uint16_t>(element + 14);
}

// 0xA0, one element per virtual processor, grouped by partition.
struct AffinityByVirtualProcTypeData {
  Be16 lpIndex;
  Be16 virtualProcessorIndex;
  std::uint8_t rsvd4[12];
  Be16 homeProcessor;
  Be16 homePrimaryAffinityDomain;    // chip
  Be16 homeSecondaryAffinityDomain;  // node
  std::uint8_t rsvd22[10];
};
static_assert(sizeof(AffinityByVirtualProcTypeData) == 32);
static_assert(offsetof(AffinityByVirtualProcTypeData, virtualProcessorIndex) == 2);
static_assert(offsetof(AffinityByVirtualProcTypeData, homeProcessor) == 16);
static_assert(offsetof(AffinityByVirtualProcTypeData, homePrimaryAffinityDomain) == 18);
static_assert(offsetof(AffinityByVirtualProcTypeData, homeSecondaryAffinityDomain) == 20);

// 0x50: fabric links to chips of the same node. An idle count of all ones
// marks a link that is not trained.
inline constexpr std::uint64_t kLinkUntrained = 0xFFFFFFFFFFFFFFFFULL;

struct BusABCLinksByChipTypeData {
  Be32 hwChipId;
  std::uint8_t rsvd4[12];
  Be64 totalLinkCycles;
  Be64 idleCyclesA;
  Be64 idleCyclesB;
  Be64 idleCyclesC;
  std::uint8_t rsvd48[32];
};
static_assert(sizeof(BusABCLinksByChipTypeData) == 80);
static_assert(offsetof(BusABCLinksByChipTypeData, totalLinkCycles) == 16);
static_assert(offsetof(BusABCLinksByChipTypeData, idleCyclesA) == 24);
static_assert(offsetof(BusABCLinksByChipTypeData, idleCyclesC) == 40);

// 0x60: fabric links to other nodes.
struct BusWXYZLinksByChipTypeData {
  Be32 hwChipId;
  std::uint8_t rsvd4[12];
  Be64 totalLinkCycles;
  Be64 idleCyclesW;
  Be64 idleCyclesX;
  Be64 idleCyclesY;
  Be64 idleCyclesZ;
  std::uint8_t rsvd56[40];
};
static_assert(sizeof(BusWXYZLinksByChipTypeData) == 96);
static_assert(offsetof(BusWXYZLinksByChipTypeData, totalLinkCycles) == 16);
static_assert(offsetof(BusWXYZLinksByChipTypeData, idleCyclesW) == 24);
static_assert(offsetof(BusWXYZLinksByChipTypeData, idleCyclesZ) == 48);

// 0x80: memory controllers MC0 and MC1; totalCycles 0 = not configured.
struct BusMCCounters {
  Be64 frames;
  Be64 reads;
  Be64 writes;
  Be64 totalCycles;
};
static_assert(sizeof(BusMCCounters) == 32);

struct BusMCLinksByChipTypeData {
  Be32 hwChipId;
  std::uint8_t rsvd4[12];
  BusMCCounters mc[2];
};
static_assert(sizeof(BusMCLinksByChipTypeData) == 80);
static_assert(offsetof(BusMCLinksByChipTypeData, mc) == 16);
static_assert(offsetof(BusMCLinksByChipTypeData, mc) + sizeof(BusMCCounters) == 48);

// 0x70: I/O (GX) controllers GX0 and GX1, inbound then outbound.
struct BusGXCounters {
  Be64 inAddrCycles;
  Be64 inDataCycles;
  Be64 inRetries;
  Be64 inBusCycles;
  Be64 inTotalCycles;
  Be64 outAddrCycles;
  Be64 outDataCycles;
  Be64 outRetries;
  Be64 outBusCycles;
  Be64 outTotalCycles;
};
static_assert(sizeof(BusGXCounters) == 80);

struct BusGXLinksByChipTypeData {
  Be32 hwChipId;
  std::uint8_t rsvd4[12];
  BusGXCounters gx[2];
};
static_assert(sizeof(BusGXLinksByChipTypeData) == 176);
static_assert(offsetof(BusGXLinksByChipTypeData, gx) == 16);
static_assert(offsetof(BusGXCounters, outAddrCycles) == 40);

}  // namespace ombrix
