// The counter-information engine and its readers (PVR, interface status,
// frequency, every element view) on hypervisor answers the fuzzer shapes:
// the object's bookkeeping stays consistent, views stay inside the
// collected bytes, and fixed-layout answers are collected whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/hv/gpci_decode.h"
#include "agent/hv/gpci_processor.h"
#include "agent/hv/gpci_tools.h"
#include "agent/hv/processor.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/hv_fuzz.h"

namespace ombrix::fuzz {
namespace {

GpciAnswerFeed feed;

// Every element of a fixed-layout view lies inside the collected bytes;
// when every answer used the fixed layouts the view holds them all.
template <typename T>
void readElements(const Gpci& gpci) {
  const GpciElements<T> view(gpci);
  if (!feed.variableLayout) check(view.rc() == 0 && view.size() == gpci.elementCount);
  for (std::uint32_t i = 0; i < view.size(); ++i) {
    const auto* element = reinterpret_cast<const std::uint8_t*>(&view[i]);
    check(element >= gpci.buffer && element + sizeof(T) <= gpci.buffer + gpci.usedBytes);
    touch(element, sizeof(T));
  }
}

// The variable-length walk accepts whatever the fixed layouts collected.
void readAffinityByPartition(const Gpci& gpci) {
  const std::uint64_t rc = walkAffinityByPartition(gpci);
  if (!feed.variableLayout) check(rc == 0);
}

struct Reader {
  GpciRequest code;
  void (*read)(const Gpci&);
};

template <typename T>
constexpr Reader readerOf() {
  constexpr GpciRequest code = GpciRecordOf<T>::request;
  static_assert(kGpciRequests[gpciRequestRow(code)].elementLength == sizeof(T));
  return {code, &readElements<T>};
}

constexpr Reader kReaders[] = {
    readerOf<TimebaseByProcessorTypeData>(),
    readerOf<TimebaseByPartitionTypeData>(),
    readerOf<RunInstByPartitionTypeData>(),
    readerOf<SystemPerfCapabilitiesTypeData>(),
    readerOf<BusABCLinksByChipTypeData>(),
    readerOf<BusWXYZLinksByChipTypeData>(),
    readerOf<BusGXLinksByChipTypeData>(),
    readerOf<BusMCLinksByChipTypeData>(),
    readerOf<ProcessorConfigTypeData>(),
    readerOf<ProcessorFrequencyTypeData>(),
    readerOf<ProcessorCorePurrTypeData>(),
    readerOf<AffinityByVirtualProcTypeData>(),
    readerOf<AffinityByDomainTypeData>(),
    {GpciRequest::AffinityByPartition, &readAffinityByPartition},
    readerOf<ProcessorBusTopologyTypeData>(),
    readerOf<PartitionHypQueueingTimesTypeData>(),
    readerOf<InstCountByPartitionTypeData>(),
};
static_assert(std::size(kReaders) == kGpciRequests.size());

// What every run leaves in the object, whatever the answers were.
void checkObject(const Gpci& gpci, std::uint32_t code, std::uint64_t rc) {
  check(gpci.rc == rc && gpci.request == code);
  if (rc == 0) check(gpci.msg == nullptr);
  check(gpci.usedBytes <= gpci.bufferSize && gpci.bufferSize % kGpciBufferStep == 0 &&
        gpci.bufferSize <= kGpciBufferLimit + kGpciBufferStep);
  check((gpci.elementCount == 0) == (gpci.usedBytes == 0));
  check(gpci.bufferSize == 0 || gpci.buffer != nullptr);
}

// One request through its table row, then its reader.
void runRow(Gpci& gpci, std::size_t row) {
  const auto code = static_cast<std::uint32_t>(kGpciRequests[row].code);
  const std::uint64_t rc = gpciRunRequest(code, gpci);
  checkObject(gpci, code, rc);
  if (!feed.variableLayout) {
    check(std::uint64_t{gpci.elementCount} * kGpciRequests[row].elementLength == gpci.usedBytes);
  }
  kReaders[row].read(gpci);
}

void runRequests(FuzzBytes& in, std::uint8_t op, std::uint8_t flags) {
  ScopedGpci gpci;
  if ((flags & 0x04) != 0) gpci->startIndex = 0xFFFFFFFF;
  if (op == kGpciRequests.size()) {
    // A code without a table row is refused before any call.
    const std::uint32_t code = in.be<std::uint16_t>();
    if (gpciRequestInfo(code) != nullptr) return;
    const std::uint64_t rc = gpciRunRequest(code, gpci.get());
    check(rc == kGpciBadAnswer && feed.calls == 0);
    checkObject(gpci.get(), code, rc);
    return;
  }
  runRow(gpci.get(), op);
  if ((flags & 0x08) == 0) return;

  // Reuse: a reset object keeps its storage and holds nothing.
  gpciReset(gpci.get());
  check(gpci->usedBytes == 0 && gpci->elementCount == 0 && gpci->rc == 0);
  if (gpci->bufferSize != 0) {
    check(gpci->buffer[0] == 0 && std::memcmp(gpci->buffer, gpci->buffer + 1, gpci->bufferSize - 1) == 0);
  }
  const std::size_t next = in.u8() % kGpciRequests.size();
  if ((flags & 0x10) != 0 && gpci->guts != nullptr) {
    // A damaged private part is refused before any call.
    gpci->guts->eyeCatcher[0] ^= 0x20;
    const unsigned before = feed.calls;
    const auto code = static_cast<std::uint32_t>(kGpciRequests[next].code);
    const std::uint64_t rc = gpciRunRequest(code, gpci.get());
    check(rc == kGpciValidationError && feed.calls == before);
    checkObject(gpci.get(), code, rc);
    return;
  }
  runRow(gpci.get(), next);
}

void readPvr() {
  const std::uint32_t pvr = gpciReadPvr();
  check(gpciPvrAlreadyRead == (pvr != 0));
  if (pvr == 0) return;
  // Cached: no further call, the same value.
  const unsigned before = feed.calls;
  check(gpciReadPvr() == pvr && gpciProcVersionReg == pvr && feed.calls == before);
}

void readInterfaceStatus(std::uint8_t flags) {
  GpciInterfaceStatus status = 0;
  if (gpciGetInterfaceStatus(&status) != 0) {
    check(!gpciInterfaceStatusAlreadyRead);
    return;
  }
  const GpciInterfaceStatus required = (flags & 0x40) != 0 ? kGpciSystemWideRequired : kGpciInterfacesRequired;
  const unsigned before = feed.calls;
  check((reportInterfaceStatus(required) == nullptr) == ((required & ~status) == 0) && feed.calls == before);
}

}  // namespace

// Every device call of an input is answered from that input's bytes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietAgent();
  feed.install();
  return 0;
}

// Input: the operation (a row of the request table, a code without one, or
// a probe), a flags byte (0x01 trace, 0x04 start at all ones, 0x08 reset
// and reuse the object for a second row, 0x10 with its private part
// damaged, 0x40 ask for the system-wide interface bits), then the answers
// in the feed's format (hv_fuzz.h); the code without a row (u16) and the
// second row (u8) are read where they are needed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(bytesOf(data, size));
  const std::uint8_t op = in.u8() % (kGpciRequests.size() + 6);
  const std::uint8_t flags = in.u8();
  gpciResetCachesForTests();
  argDebug = (flags & 0x01) != 0 ? kTraceGpci : 0;
  feed.begin(in);

  // Rows of the request table, then a code without a row, then the probes.
  if (op <= kGpciRequests.size()) {
    runRequests(in, op, flags);
  } else {
    // The probes: PVR, interface version, interface status, frequency,
    // threads per core.
    switch (op - kGpciRequests.size()) {
      case 1: readPvr(); break;
      case 2: gpciGetHcallInterfaceVersion(); break;
      case 3: readInterfaceStatus(flags); break;
      case 4: getBaseCpuFrequency(); break;
      default: getSmt(); break;
    }
  }

  feed.end();
  argDebug = 0;
  return 0;
}

}  // namespace ombrix::fuzz
