// The performance-counter-information request engine. One operation per
// request type fills a caller-owned Gpci with every element of the answer,
// calling the hypervisor again from the next index as long as it says that
// more is waiting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/gpci_records.h"
#include "device/kexcmd.h"

namespace ombrix {

// The engine's private part: its eye catcher, the call buffer handed to the
// hypervisor (parameter block, then the data area) and where the last
// collected element lies in the object's buffer.
struct GpciGuts {
  char eyeCatcher[9];
  std::uint8_t* callBuffer;
  std::uint32_t lastElementOffset;
  std::uint32_t lastElementSize;
};
inline constexpr char kGpciEyeCatcher[9] = "GpciGuts";

// A request object. The caller zero-fills it before first use (or uses a
// ScopedGpci), resets it before each further reading (gpciReset) and
// releases it at the end (gpciRelease).
struct Gpci {
  std::uint64_t request;      // request type of the last call
  std::uint64_t rc;           // result of the last call: 0, a combined hypervisor code or an engine code
  std::uint64_t callStartTb;  // timebase just before the last hypervisor call
  std::uint64_t callTimeTb;   // sum of the time spent in all hypervisor calls of this object
  std::uint64_t callEndTb;    // timebase just after the last hypervisor call
  const char* msg;            // message of a failure, null otherwise
  std::uint64_t startIndex;   // in: first index to ask for (low 32 bits are sent)
  std::uint16_t secondaryIndex;  // in: secondary index to ask for
  std::uint32_t elementCount;    // elements collected
  std::uint32_t usedBytes;       // bytes of `buffer` in use
  std::uint32_t bufferSize;      // bytes allocated in `buffer` (malloc'ed)
  std::uint8_t* buffer;          // the collected elements, back to back
  std::uint64_t firstIndex;
  std::uint64_t firstSecondaryIndex;
  std::uint64_t lastIndex;
  std::uint64_t lastSecondaryIndex;
  GpciGuts* guts;  // the engine's private part, created on first use
};

// Engine codes.
inline constexpr std::uint64_t kGpciReallocFailed = 0xC006;
inline constexpr std::uint64_t kGpciSizeTooLarge = 0xC008;
inline constexpr std::uint64_t kGpciAllocFailed = 0xC00A;
inline constexpr std::uint64_t kGpciValidationError = 0xC00C;
inline constexpr std::uint64_t kGpciNoInterfaceVersion = 0xC00E;
inline constexpr std::uint64_t kGpciBadAnswer = 0xC020;

inline constexpr std::uint32_t kGpciBufferStep = 4096;
// `buffer` does not grow once it is larger than this.
inline constexpr std::uint32_t kGpciBufferLimit = 0x100000;

// Runs request `type` into gpci; elementLength is the element size the
// type has in data layout versions up to 2. Returns the result, also left
// in gpci.rc.
std::uint64_t _getPerformanceCounterInfo(std::uint32_t type, Gpci& gpci, std::uint32_t elementLength);

// The row of a request type in kGpciRequests (its size when there is none).
constexpr std::size_t gpciRequestRow(GpciRequest type) noexcept {
  for (std::size_t row = 0; row < kGpciRequests.size(); ++row) {
    if (kGpciRequests[row].code == type) return row;
  }
  return kGpciRequests.size();
}

// The operation of one request type of kGpciRequests.
template <GpciRequest R>
std::uint64_t gpciRun(Gpci& gpci) {
  constexpr std::size_t row = gpciRequestRow(R);
  static_assert(row < kGpciRequests.size(), "request type without a table row");
  return _getPerformanceCounterInfo(static_cast<std::uint32_t>(R), gpci, kGpciRequests[row].elementLength);
}

// Runs the request with the given code through its table row (0xC020 for a
// code without one).
std::uint64_t gpciRunRequest(std::uint32_t code, Gpci& gpci);

// One operation per row of kGpciRequests.
static_assert(kGpciRequests.size() == 17);
#define OMBRIX_GPCI_OPERATION(type)                               \
  inline constexpr auto& gpci##type = gpciRun<GpciRequest::type>; \
  static_assert(kGpciRequests[gpciRequestRow(GpciRequest::type)].operation == "gpci" #type);

OMBRIX_GPCI_OPERATION(TimebaseByProcessor)
OMBRIX_GPCI_OPERATION(TimebaseByPartition)
OMBRIX_GPCI_OPERATION(RunInstByPartition)
OMBRIX_GPCI_OPERATION(SystemPerfCapabilities)
OMBRIX_GPCI_OPERATION(BusABCLinksByChip)
OMBRIX_GPCI_OPERATION(BusWXYZLinksByChip)
OMBRIX_GPCI_OPERATION(BusGXLinksByChip)
OMBRIX_GPCI_OPERATION(BusMCLinksByChip)
OMBRIX_GPCI_OPERATION(ProcessorConfig)
OMBRIX_GPCI_OPERATION(ProcessorFrequency)
OMBRIX_GPCI_OPERATION(ProcessorCorePurr)
OMBRIX_GPCI_OPERATION(AffinityByVirtualProc)
OMBRIX_GPCI_OPERATION(AffinityByDomain)
OMBRIX_GPCI_OPERATION(AffinityByPartition)
OMBRIX_GPCI_OPERATION(ProcessorBusTopology)
OMBRIX_GPCI_OPERATION(PartitionHypQueueingTimes)
OMBRIX_GPCI_OPERATION(InstCountByPartition)
#undef OMBRIX_GPCI_OPERATION

// Prepares an object for its next reading: rc, msg, startIndex,
// secondaryIndex, elementCount and usedBytes become 0 and the buffer's
// contents are cleared; the buffer, the private part and the timebase
// fields stay.
void gpciReset(Gpci& gpci);

// Timebase ticks between two readings of a request: the mean of the
// distances between their calls' starts and between their ends.
inline std::uint64_t gpciElapsedTicks(const Gpci& previous, const Gpci& current) noexcept {
  return ((current.callEndTb - previous.callEndTb) + (current.callStartTb - previous.callStartTb)) >> 1;
}

// Frees the call buffer and the private part and sets guts to null.
void _deleteGpciPrivateData(Gpci& gpci);

// _deleteGpciPrivateData, then frees the buffer; the object is left
// zero-filled, ready for a new first use.
void gpciRelease(Gpci& gpci);

// The data layout version the hypervisor returned with the last call, or
// -1 when the object has no valid private part.
int gpciReturnedDataVersion(const Gpci& gpci);

// A request object that is released when it goes out of scope.
class ScopedGpci {
 public:
  ScopedGpci() = default;
  ~ScopedGpci() { gpciRelease(gpci_); }
  ScopedGpci(const ScopedGpci&) = delete;
  ScopedGpci& operator=(const ScopedGpci&) = delete;

  Gpci& get() { return gpci_; }
  const Gpci& get() const { return gpci_; }
  Gpci* operator->() { return &gpci_; }
  const Gpci* operator->() const { return &gpci_; }

 private:
  Gpci gpci_{};
};

}  // namespace ombrix
