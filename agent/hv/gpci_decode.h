// Reading the elements a request object collected: checked views over the
// buffer for every element layout, the walk of the variable-length affinity
// elements, and the names of the coded fields.
#pragma once

#include <cstdint>

#include "agent/hv/gpci_tools.h"
#include "device/gpci_records.h"

namespace ombrix {

// "GuardedOff", "Unlicensed", "Shared", "Borrowed", "Dedicated" or "Unknown".
const char* gpciProcStateName(std::uint8_t state) noexcept;
// "ContainPrimary", "ContainSecondary", "SpreadSecondary", "WhereverFits" or "Unknown".
const char* gpciSpreadName(std::uint8_t spread) noexcept;

// Bus widths of a ProcessorBusTopologyTypeData element, in bytes.
constexpr unsigned abcBusWidthBytes(std::uint32_t linkFlags) noexcept {
  return (linkFlags & kLinkAbcBusWidth) != 0 ? 4 : 8;
}
constexpr unsigned wxyzBusWidthBytes(std::uint32_t linkFlags) noexcept {
  return (linkFlags & kLinkWxyzBusWidth) != 0 ? 4 : 8;
}

// The PIR and physical index of a TimebaseByProcessorTypeData element are
// valid only when its interface version is not 0.
constexpr bool procIdFieldsValid(const TimebaseByProcessorTypeData& e) noexcept { return e.interfaceVersion != 0; }

// The request type whose answer has a given fixed element layout.
template <typename T>
struct GpciRecordOf;
#define OMBRIX_GPCI_RECORD(record, type) \
  template <>                            \
  struct GpciRecordOf<record> {          \
    static constexpr GpciRequest request = GpciRequest::type; \
  };
OMBRIX_GPCI_RECORD(TimebaseByProcessorTypeData, TimebaseByProcessor)
OMBRIX_GPCI_RECORD(TimebaseByPartitionTypeData, TimebaseByPartition)
OMBRIX_GPCI_RECORD(RunInstByPartitionTypeData, RunInstByPartition)
OMBRIX_GPCI_RECORD(SystemPerfCapabilitiesTypeData, SystemPerfCapabilities)
OMBRIX_GPCI_RECORD(BusABCLinksByChipTypeData, BusABCLinksByChip)
OMBRIX_GPCI_RECORD(BusWXYZLinksByChipTypeData, BusWXYZLinksByChip)
OMBRIX_GPCI_RECORD(BusGXLinksByChipTypeData, BusGXLinksByChip)
OMBRIX_GPCI_RECORD(BusMCLinksByChipTypeData, BusMCLinksByChip)
OMBRIX_GPCI_RECORD(ProcessorConfigTypeData, ProcessorConfig)
OMBRIX_GPCI_RECORD(ProcessorFrequencyTypeData, ProcessorFrequency)
OMBRIX_GPCI_RECORD(ProcessorCorePurrTypeData, ProcessorCorePurr)
OMBRIX_GPCI_RECORD(AffinityByVirtualProcTypeData, AffinityByVirtualProc)
OMBRIX_GPCI_RECORD(AffinityByDomainTypeData, AffinityByDomain)
OMBRIX_GPCI_RECORD(ProcessorBusTopologyTypeData, ProcessorBusTopology)
OMBRIX_GPCI_RECORD(PartitionHypQueueingTimesTypeData, PartitionHypQueueingTimes)
OMBRIX_GPCI_RECORD(InstCountByPartitionTypeData, InstCountByPartition)
#undef OMBRIX_GPCI_RECORD

// The fixed-size elements of a request object. Elements lie back to back
// with one stride (the element size of the answer, which a layout version
// above 2 may make larger than the record); only the record's bytes of each
// are read. The view is empty, with rc() kGpciBadAnswer, when the object
// holds the answer of another request or its bytes cannot be
// elementCount elements of at least the record's size.
template <typename T>
class GpciElements {
 public:
  explicit GpciElements(const Gpci& gpci) {
    if (gpci.request != static_cast<std::uint64_t>(GpciRecordOf<T>::request) || gpci.usedBytes > gpci.bufferSize ||
        (gpci.usedBytes != 0 && gpci.buffer == nullptr)) {
      rc_ = kGpciBadAnswer;
      return;
    }
    if (gpci.elementCount == 0) {
      if (gpci.usedBytes != 0) rc_ = kGpciBadAnswer;
      return;
    }
    const std::uint32_t stride = gpci.usedBytes / gpci.elementCount;
    if (stride < sizeof(T) || std::uint64_t{stride} * gpci.elementCount != gpci.usedBytes) {
      rc_ = kGpciBadAnswer;
      return;
    }
    data_ = gpci.buffer;
    stride_ = stride;
    count_ = gpci.elementCount;
  }

  std::uint64_t rc() const noexcept { return rc_; }
  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // i < size()
  const T& operator[](std::uint32_t i) const noexcept {
    return *reinterpret_cast<const T*>(data_ + std::size_t{i} * stride_);
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t stride_ = 0;
  std::uint32_t count_ = 0;
  std::uint64_t rc_ = 0;
};

// The domain entries of one AffinityByPartitionTypeData element.
class AffinityDomainEntries {
 public:
  AffinityDomainEntries(const std::uint8_t* first, std::uint16_t count, std::uint16_t stride) noexcept
      : first_(first), count_(count), stride_(stride) {}
  std::uint16_t size() const noexcept { return count_; }
  // i < size()
  const AffinityDomainEntry& operator[](std::uint16_t i) const noexcept {
    return *reinterpret_cast<const AffinityDomainEntry*>(first_ + std::size_t{i} * stride_);
  }

 private:
  const std::uint8_t* first_;
  std::uint16_t count_;
  std::uint16_t stride_;
};

// An entry of all zeros is an empty one.
bool affinityDomainEntryEmpty(const AffinityDomainEntry& entry) noexcept;

// Checks the AffinityByPartition answer in a request object: every element
// lies inside the collected bytes, they add up to exactly usedBytes, and
// entries (where there are any) are at least AffinityDomainEntry long.
// With a returned layout version of 2 or less each element is its 16-byte
// head alone. Returns 0 or kGpciBadAnswer.
std::uint64_t gpciCheckAffinityByPartition(const Gpci& gpci);

// Calls visit(head, entries) for every element, in order, after the whole
// answer passed gpciCheckAffinityByPartition; returns that check's result.
template <typename Visit>
std::uint64_t gpciForEachAffinityByPartition(const Gpci& gpci, Visit&& visit) {
  const std::uint64_t rc = gpciCheckAffinityByPartition(gpci);
  if (rc != 0) return rc;
  const bool variable = gpciReturnedDataVersion(gpci) > kGpciFixedLayoutMaxVersion;
  std::size_t offset = 0;
  for (std::uint32_t i = 0; i < gpci.elementCount; ++i) {
    const std::uint8_t* element = gpci.buffer + offset;
    const auto& head = *reinterpret_cast<const AffinityByPartitionTypeData*>(element);
    const std::uint16_t count = variable ? head.xNumAffDomainElements.load() : 0;
    const std::uint16_t stride = head.xAffDomainElementSize.load();
    visit(head, AffinityDomainEntries(element + sizeof head, count, stride));
    offset += variable ? affinityByPartitionLength(element) : sizeof head;
  }
  return 0;
}

}  // namespace ombrix
