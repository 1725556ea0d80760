/*
 * Maps coded bytes to fixed strings and checks a collected affinity answer before it is walked.
 * gpciForEachAffinityByPartition runs the check first, then takes the same steps with no bounds
 * tests of its own, so both must find an element's length the same way.
 */
#include "agent/hv/gpci_decode.h"

#include <algorithm>

namespace ombrix {

const char* gpciProcStateName(std::uint8_t state) noexcept {
  switch (state) {
    case kProcStateGuardedOff: return "GuardedOff";
    case kProcStateUnlicensed: return "Unlicensed";
    case kProcStateShared: return "Shared";
    case kProcStateBorrowed: return "Borrowed";
    case kProcStateDedicated: return "Dedicated";
    default: return "Unknown";
  }
}

const char* gpciSpreadName(std::uint8_t spread) noexcept {
  switch (spread) {
    case kSpreadContainPrimary: return "ContainPrimary";
    case kSpreadContainSecondary: return "ContainSecondary";
    case kSpreadSpreadSecondary: return "SpreadSecondary";
    case kSpreadWhereverFits: return "WhereverFits";
    default: return "Unknown";
  }
}

// Looks at the whole object representation, so a nonzero byte in any field makes the entry count
// as used.
bool affinityDomainEntryEmpty(const AffinityDomainEntry& entry) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
  return std::all_of(bytes, bytes + sizeof entry, [](std::uint8_t b) { return b == 0; });
}

std::uint64_t gpciCheckAffinityByPartition(const Gpci& gpci) {
  if (gpci.request != static_cast<std::uint64_t>(GpciRequest::AffinityByPartition) ||
      gpci.usedBytes > gpci.bufferSize || (gpci.usedBytes != 0 && gpci.buffer == nullptr)) {
    return kGpciBadAnswer;
  }
  if (gpci.elementCount == 0) return gpci.usedBytes == 0 ? 0 : kGpciBadAnswer;
  const int version = gpciReturnedDataVersion(gpci);
  if (version < 0) return kGpciBadAnswer;
  // Fixed layout: the sizes must match exactly, so 3 elements of 16 bytes need usedBytes 48. The
  // product is 64-bit and cannot wrap.
  if (version <= kGpciFixedLayoutMaxVersion) {
    return std::uint64_t{gpci.elementCount} * sizeof(AffinityByPartitionTypeData) == gpci.usedBytes ? 0
                                                                                                  : kGpciBadAnswer;
  }
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < gpci.elementCount; ++i) {
    // The head must fit before its length fields are read. The subtraction cannot wrap, because
    // the length test below keeps offset within usedBytes.
    if (gpci.usedBytes - offset < sizeof(AffinityByPartitionTypeData)) return kGpciBadAnswer;
    const std::uint8_t* element = gpci.buffer + offset;
    const auto& head = *reinterpret_cast<const AffinityByPartitionTypeData*>(element);
    const std::uint64_t length = affinityByPartitionLength(element);
    if (length > gpci.usedBytes - offset) return kGpciBadAnswer;
    // A shorter stride would make neighbouring entries overlap when read; a longer one is
    // accepted.
    if (head.xNumAffDomainElements.load() != 0 && head.xAffDomainElementSize.load() < sizeof(AffinityDomainEntry)) {
      return kGpciBadAnswer;
    }
    offset += length;
  }
  // Bytes left over after the last element also reject the answer.
  return offset == gpci.usedBytes ? 0 : kGpciBadAnswer;
}

}  // namespace ombrix
