/*
 * Runs counter-information requests against the hypervisor and gathers the answers, back to back,
 * in a growing buffer owned by the caller's object. A run checks or creates the private part,
 * fills the parameter block, then loops: call, measure the answer, copy it, and work out the next
 * index from the last element while the hypervisor reports a partial answer. Sizes and counts from
 * the hypervisor are checked against the data area before anything is copied. The private part
 * outlives a run, so the returned layout version can be asked for until the object is released.
 */
#include "agent/hv/gpci_tools.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/trace.h"
#include "agent/hv/gpci_messages.h"
#include "agent/hv/hv_rc_names.h"
#include "agent/hv/kex_tools.h"
#include "agent/platform/timebase.h"
#include "common/pd_msg.h"
#include "device/hv_codes.h"

namespace ombrix {
namespace {

constexpr std::uint32_t kParmsSize = sizeof(PerformanceDataInfoParms);
constexpr std::uint32_t kDataAreaSize = kHcallBufferSize - kParmsSize;
static_assert(kDataAreaSize == kHcallDataAreaSize);
// The copy loop grows the buffer at most once per answer and does not test again whether the
// answer fits.
static_assert(kGpciBufferStep >= kDataAreaSize, "one growth step must hold any single answer");

constexpr const char* kAssertEmptyPartial =
    "_getPerformanceCounterInfo- ASSERT! hvRc=PrivBufferTooSmall, but xOutReturnedValues == 0 too";
constexpr const char* kAssertOversize =
    "debug- _getPerformanceCounterInfo- ASSERT! Ordax returned more data than is possible: xOutReturnedValues=[%u] "
    "xOutCounterValueElementSize=[%u] ordaxResponseLength=[%u] maxOrdaxResponseLength=[%u]\n";
constexpr const char* kAssertCapabilitiesPartial =
    "_getPerformanceCounterInfo- Ouch! PrivBufferTooSmall can't be returned for SystemPerfCapabilitiesType!";
constexpr const char* kAssertUnknownType = "_getPerformanceCounterInfo- Unrecognized counterValue!";

// The text goes through %s, so a percent sign in it is not taken as a format.
void traceLine(const char* text) { traceIf(kTraceGpci, "debug- %s\n", text); }

void traceObject(const Gpci& gpci, const char* which) {
  if (!traceOn(kTraceGpci)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- _getPerformanceCounterInfo- %s request=[0x%lX] rc=[%016lX] startIndex=[%lu] "
            "secondaryIndex=[%u] elementCount=[%u] usedBytes=[%u] bufferSize=[%u]\n",
            which, static_cast<unsigned long>(gpci.request), static_cast<unsigned long>(gpci.rc),
            static_cast<unsigned long>(gpci.startIndex), gpci.secondaryIndex, gpci.elementCount, gpci.usedBytes,
            gpci.bufferSize);
  traceDump(pb, which, &gpci, sizeof gpci);
  // The input object is traced before it has been validated, so usedBytes is compared with
  // bufferSize here to keep the dump inside the buffer.
  if (gpci.buffer != nullptr && gpci.usedBytes != 0 && gpci.usedBytes <= gpci.bufferSize) {
    traceDump(pb, "buffer", gpci.buffer, gpci.usedBytes);
  }
}

void traceParms(const PerformanceDataInfoParms& p, const char* when) {
  if (!traceOn(kTraceGpci)) return;
  PrintBuffer pb(traceFile);
  pb.printf("debug- _getPerformanceCounterInfo- PerformanceDataInfoParms %s call\n", when);
  pb.printf("debug-   0x00 xInCounterRequest           =[0x%08X]\n", p.xInCounterRequest.load());
  pb.printf("debug-   0x04 xInOutStartIndex            =[0x%08X]\n", p.xInOutStartIndex.load());
  pb.printf("debug-   0x08 xInOutSecondaryIndex        =[0x%04X]\n", p.xInOutSecondaryIndex.load());
  pb.printf("debug-   0x0A xOutReturnedValues          =[%u]\n", p.xOutReturnedValues.load());
  pb.printf("debug-   0x0C xOutDetailedRc              =[0x%08X]\n", p.xOutDetailedRc.load());
  pb.printf("debug-   0x10 xOutCounterValueElementSize =[%u]\n", p.xOutCounterValueElementSize.load());
  pb.printf("debug-   0x12 xInPerfDataVersion          =[%u]\n", p.xInPerfDataVersion);
  pb.printf("debug-   0x13 xOutPerfDataVersion         =[%u]\n", p.xOutPerfDataVersion);
}

// Common exit for failures found by the engine itself. Elements collected by earlier passes stay
// in the buffer, and the first and last index fields are not updated.
std::uint64_t finishWith(Gpci& gpci, std::uint64_t code, const char* message) {
  gpci.rc = code;
  gpci.msg = message;
  traceObject(gpci, "output Gpci");
  return code;
}

std::uint64_t failWith(Gpci& gpci, std::uint64_t code, const MessageDef& message) {
  return finishWith(gpci, code, catalogText(message));
}

bool gutsValid(const GpciGuts* guts) {
  // Compares all nine bytes, the terminating zero included.
  return guts != nullptr && std::memcmp(guts->eyeCatcher, kGpciEyeCatcher, sizeof kGpciEyeCatcher) == 0 &&
         guts->callBuffer != nullptr;
}

GpciGuts* newGuts() {
  auto* guts = static_cast<GpciGuts*>(std::calloc(1, sizeof(GpciGuts)));
  if (guts == nullptr) return nullptr;
  // The second of two allocations; if it fails the first is given back, so a caller gets either a
  // complete private part or null.
  guts->callBuffer = static_cast<std::uint8_t*>(std::calloc(1, kHcallBufferSize));
  if (guts->callBuffer == nullptr) {
    std::free(guts);
    return nullptr;
  }
  std::memcpy(guts->eyeCatcher, kGpciEyeCatcher, sizeof kGpciEyeCatcher);
  return guts;
}

// Where the answer of one call lies in the data area.
struct Answer {
  std::uint64_t size = 0;        // bytes the elements take
  std::uint32_t lastOffset = 0;  // of the last element, from the start of the data area
  std::uint32_t lastSize = 0;    // of the last element
  bool valid = true;
};

// Variable-length affinity elements: each head tells its own length. None
// may run past the data area.
Answer walkAffinityByPartition(const std::uint8_t* data, std::uint32_t count) {
  Answer a;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The head must fit before its length can be read. The subtraction cannot wrap, because offset
    // never passes kDataAreaSize: a longer element is refused below.
    if (kDataAreaSize - offset < sizeof(AffinityByPartitionTypeData)) {
      // For a refused answer, size tells how many bytes would have been needed; it is used for the
      // trace line.
      a.size = offset + sizeof(AffinityByPartitionTypeData);
      a.valid = false;
      return a;
    }
    const std::uint64_t length = affinityByPartitionLength(data + offset);
    if (length > kDataAreaSize - offset) {
      a.size = offset + length;
      a.valid = false;
      return a;
    }
    // Overwritten on each pass, so the last element remains. Two elements of 200 and 120 bytes
    // leave lastOffset 200, lastSize 120 and a total size of 320.
    a.lastOffset = static_cast<std::uint32_t>(offset);
    a.lastSize = static_cast<std::uint32_t>(length);
    offset += length;
  }
  a.size = offset;
  return a;
}

Answer measureAnswer(std::uint32_t type, const PerformanceDataInfoParms& parms, const std::uint8_t* data,
                     std::uint32_t elementLength) {
  // The count and sizes come from the parameter block as the hypervisor left it. Layouts above
  // kGpciFixedLayoutMaxVersion tell their own element size; older ones use the caller's
  // elementLength.
  const std::uint32_t count = parms.xOutReturnedValues.load();
  if (parms.xOutPerfDataVersion > kGpciFixedLayoutMaxVersion &&
      type == static_cast<std::uint32_t>(GpciRequest::AffinityByPartition)) {
    return walkAffinityByPartition(data, count);
  }
  const std::uint32_t size = parms.xOutPerfDataVersion > kGpciFixedLayoutMaxVersion
                                 ? parms.xOutCounterValueElementSize.load()
                                 : elementLength;
  Answer a;
  // Computed in 64 bits so that the product cannot wrap and slip under the limit test.
  a.size = std::uint64_t{count} * size;
  a.lastSize = size;
  a.valid = a.size <= kDataAreaSize;
  // With 5 elements of 32 bytes, size is 160 and the last element starts at 128. A count of 0
  // keeps offset 0, since 0 - 32 would wrap.
  if (a.valid && count > 0) a.lastOffset = static_cast<std::uint32_t>(a.size - size);
  return a;
}

// True when an index field lies inside an element of `size` bytes.
constexpr bool fieldFits(GpciIndexField field, std::uint32_t size) {
  // A field at offset 4 with width 4 needs an element of at least 8 bytes.
  return std::uint32_t{field.offset} + field.width <= size;
}

void fillIndexes(Gpci& gpci, const GpciRequestInfo* info) {
  // Cleared first, so a type without an index, or an empty result, reports zeros instead of the
  // indexes of an earlier reading.
  gpci.firstIndex = gpci.firstSecondaryIndex = gpci.lastIndex = gpci.lastSecondaryIndex = 0;
  // After a reset the last-element position in the private part is still the old one; usedBytes of
  // 0 keeps it from being used.
  if (gpci.usedBytes == 0 || info == nullptr || info->index.width == 0) return;
  const GpciGuts& guts = *gpci.guts;
  const std::uint64_t lastEnd = std::uint64_t{guts.lastElementOffset} + guts.lastElementSize;
  // The first element's own size is not recorded, so its fields are checked against usedBytes,
  // while those of the last element are checked against its size.
  if (lastEnd > gpci.usedBytes || !fieldFits(info->index, guts.lastElementSize) ||
      !fieldFits(info->secondary, guts.lastElementSize) || !fieldFits(info->index, gpci.usedBytes) ||
      !fieldFits(info->secondary, gpci.usedBytes)) {
    return;
  }
  const std::uint8_t* last = gpci.buffer + guts.lastElementOffset;
  gpci.firstIndex = gpciLoadIndex(gpci.buffer, info->index);
  gpci.lastIndex = gpciLoadIndex(last, info->index);
  if (info->secondary.width != 0) {
    gpci.firstSecondaryIndex = gpciLoadIndex(gpci.buffer, info->secondary);
    gpci.lastSecondaryIndex = gpciLoadIndex(last, info->secondary);
  }
}

}  // namespace

// Appends to what the object already holds: elementCount and usedBytes grow from their present
// values, which is why gpciReset must come before a fresh reading. elementLength matters only for
// the older fixed layouts.
std::uint64_t _getPerformanceCounterInfo(std::uint32_t type, Gpci& gpci, std::uint32_t elementLength) {
  gpci.request = type;
  traceObject(gpci, "input Gpci");
  if (gpci.guts != nullptr) {
    if (!gutsValid(gpci.guts)) return failWith(gpci, kGpciValidationError, msg::kGpciValidationError);
  } else {
    gpci.guts = newGuts();
    if (gpci.guts == nullptr) return failWith(gpci, kGpciAllocFailed, msg::kGpciAllocFailed);
  }
  // Appending relies on these; an object that contradicts them is not used.
  if (gpci.usedBytes > gpci.bufferSize || (gpci.bufferSize != 0 && gpci.buffer == nullptr)) {
    return failWith(gpci, kGpciValidationError, msg::kGpciValidationError);
  }

  const GpciRequestInfo* info = gpciRequestInfo(type);
  std::uint8_t* call = gpci.guts->callBuffer;
  std::uint8_t* data = call + kParmsSize;
  auto& parms = *reinterpret_cast<PerformanceDataInfoParms*>(call);
  // The call buffer is reused between runs, so the previous parameters and answer are wiped before
  // the new inputs are stored.
  std::memset(call, 0, kHcallBufferSize);
  parms.xInCounterRequest.store(type);
  parms.xInOutStartIndex.store(static_cast<std::uint32_t>(gpci.startIndex));
  parms.xInOutSecondaryIndex.store(gpci.secondaryIndex);

  std::uint64_t result = 0;
  for (;;) {
    // The block serves as input and output, so the output fields are cleared before each call. If
    // a call fails before the block is filled in, no detailed code or count of the previous pass
    // is mistaken for a new one.
    parms.xOutReturnedValues.store(0);
    parms.xOutDetailedRc.store(0);
    parms.xOutCounterValueElementSize.store(0);
    parms.xOutPerfDataVersion = 0;
    parms.xInPerfDataVersion = kGpciPerfDataVersion;
    traceParms(parms, "before");

    gpci.callStartTb = readTimebase();
    const std::uint64_t hrc = khcall(kTokenPerfCounterInfo, call, kHcallBufferSize);
    gpci.callEndTb = readTimebase();
    // Summed over the passes of the loop, whereas the start and end fields describe the latest
    // call alone.
    gpci.callTimeTb += gpci.callEndTb - gpci.callStartTb;
    // Puts the return code in the upper half and the detailed code in the lower. A return code of
    // -4 with detail 0x1B gives 0xFFFFFFFC0000001B, which is hv::PrivBufferTooSmall; the shift
    // drops the upper half of hrc, so its sign extension does no harm.
    result = (hrc << 32) | parms.xOutDetailedRc.load();

    traceParms(parms, "after");
    if (result != 0 && traceOn(kTraceGpci)) {
      PrintBuffer pb(traceFile);
      pb.printf("debug- _getPerformanceCounterInfo- hvRc=[%016lX] [%s]\n", static_cast<unsigned long>(result),
                decodeHvRc(result));
    }
    // PrivBufferTooSmall is no failure here: it means that the data area holds a part of the
    // answer and more is waiting.
    if (result != 0 && result != hv::PrivBufferTooSmall) break;

    const std::uint32_t count = parms.xOutReturnedValues.load();
    // Without an element there is no index to continue from, and the loop would repeat the same
    // request.
    if (result == hv::PrivBufferTooSmall && count == 0) {
      traceLine(kAssertEmptyPartial);
      return finishWith(gpci, result, nullptr);
    }

    const Answer answer = measureAnswer(type, parms, data, elementLength);
    if (!answer.valid) {
      traceIf(kTraceGpci, kAssertOversize, count, parms.xOutCounterValueElementSize.load(),
              static_cast<unsigned>(answer.size > UINT32_MAX ? UINT32_MAX : answer.size), kDataAreaSize);
      return finishWith(gpci, kGpciBadAnswer, nullptr);
    }
    // Nothing to copy and no last element to continue from; the result stands as the call gave it.
    if (answer.size == 0) break;
    // The index fields are read from the elements for continuation and for
    // the first and last index: an element too short to hold them is refused.
    if (info != nullptr && (!fieldFits(info->index, answer.lastSize) || !fieldFits(info->secondary, answer.lastSize))) {
      traceIf(kTraceGpci,
              "debug- _getPerformanceCounterInfo- ASSERT! Elements of %u bytes cannot hold their index field\n",
              answer.lastSize);
      return finishWith(gpci, kGpciBadAnswer, nullptr);
    }

    const auto size = static_cast<std::uint32_t>(answer.size);
    // Cannot wrap: usedBytes <= bufferSize was checked on entry and is kept by the growth below.
    if (gpci.bufferSize - gpci.usedBytes < size) {
      // Tests the present size, not the size after growth, so a buffer of exactly 0x100000 bytes
      // may still grow one step, to 0x101000.
      if (gpci.bufferSize > kGpciBufferLimit) return failWith(gpci, kGpciSizeTooLarge, msg::kGpciSizeTooLarge);
      // Kept in a separate pointer because a failed realloc leaves the old block allocated;
      // gpci.buffer still owns it and gpciRelease frees it. The first time, with a null buffer,
      // this acts as malloc.
      auto* grown = static_cast<std::uint8_t*>(std::realloc(gpci.buffer, gpci.bufferSize + kGpciBufferStep));
      if (grown == nullptr) return failWith(gpci, kGpciReallocFailed, msg::kGpciReallocFailed);
      std::memset(grown + gpci.bufferSize, 0, kGpciBufferStep);
      gpci.buffer = grown;
      gpci.bufferSize += kGpciBufferStep;
    }
    std::memcpy(gpci.buffer + gpci.usedBytes, data, size);
    // Turns the offset within the data area into one within the whole buffer, so it must run
    // before usedBytes advances. With 160 bytes in use and lastOffset 128, the last element lies
    // at 288.
    gpci.guts->lastElementOffset = gpci.usedBytes + answer.lastOffset;
    gpci.guts->lastElementSize = answer.lastSize;
    traceIf(kTraceGpci, "debug- _getPerformanceCounterInfo- copied %u elements, %u bytes, to buffer offset %u\n", count,
            size, gpci.usedBytes);
    gpci.elementCount += count;
    gpci.usedBytes += size;

    if (result != hv::PrivBufferTooSmall) break;
    // A partial answer can be continued only for a type whose table row names an index field.
    if (info == nullptr || info->index.width == 0) {
      traceLine(info == nullptr ? kAssertUnknownType : kAssertCapabilitiesPartial);
      return finishWith(gpci, kGpciBadAnswer, nullptr);
    }
    const std::uint8_t* last = data + answer.lastOffset;
    const std::uint64_t index = gpciLoadIndex(last, info->index);
    if (info->secondary.width != 0) {
      const std::uint64_t secondary = gpciLoadIndex(last, info->secondary);
      // The next request starts just after the last element. Index 7 with secondary 3 continues at
      // 7 and 4; secondary 0xFFFF continues at 8 and 0, since adding 1 in 16 bits would wrap to 0
      // and ask for index 7 from its beginning again.
      if (secondary == 0xFFFF) {
        parms.xInOutStartIndex.store(static_cast<std::uint32_t>(index + 1));
        parms.xInOutSecondaryIndex.store(0);
      } else {
        parms.xInOutStartIndex.store(static_cast<std::uint32_t>(index));
        parms.xInOutSecondaryIndex.store(static_cast<std::uint16_t>(secondary + 1));
      }
    } else {
      parms.xInOutStartIndex.store(static_cast<std::uint32_t>(index + 1));
    }
    traceIf(kTraceGpci,
            "debug- _getPerformanceCounterInfo- continuing at xInOutStartIndex=[%u] xInOutSecondaryIndex=[%u]\n",
            parms.xInOutStartIndex.load(), parms.xInOutSecondaryIndex.load());
    // Comes after the last element's indexes have been read, because it erases them. The next call
    // then does not find this answer's elements in the data area.
    std::memset(data, 0, size);
  }

  // Reached for success and for hypervisor failures alike; after a failure on a later pass the
  // elements gathered before it are still in the buffer and indexed.
  gpci.rc = result;
  gpci.msg = result != 0 ? decodeHvRc(result) : nullptr;
  fillIndexes(gpci, info);
  traceObject(gpci, "output Gpci");
  return result;
}

std::uint64_t gpciRunRequest(std::uint32_t code, Gpci& gpci) {
  const GpciRequestInfo* info = gpciRequestInfo(code);
  // A code without a table row has no known element length, so it is refused without calling the
  // hypervisor.
  if (info == nullptr) {
    gpci.request = code;
    return finishWith(gpci, kGpciBadAnswer, nullptr);
  }
  return _getPerformanceCounterInfo(code, gpci, info->elementLength);
}

void gpciReset(Gpci& gpci) {
  gpci.rc = 0;
  gpci.msg = nullptr;
  gpci.startIndex = 0;
  gpci.secondaryIndex = 0;
  gpci.elementCount = 0;
  gpci.usedBytes = 0;
  // The capacity is kept, so the next reading fills the same memory from offset 0 and grows it
  // only if it needs more.
  if (gpci.buffer != nullptr) std::memset(gpci.buffer, 0, gpci.bufferSize);
}

void _deleteGpciPrivateData(Gpci& gpci) {
  if (gpci.guts == nullptr) return;
  std::free(gpci.guts->callBuffer);
  std::free(gpci.guts);
  // The null pointer makes a second call harmless and lets the next run create a new private part.
  gpci.guts = nullptr;
}

void gpciRelease(Gpci& gpci) {
  _deleteGpciPrivateData(gpci);
  std::free(gpci.buffer);
  // Drops the freed pointers and the counts together, so releasing twice frees nothing twice.
  gpci = Gpci{};
}

int gpciReturnedDataVersion(const Gpci& gpci) {
  if (!gutsValid(gpci.guts)) return -1;
  // Read straight from the call buffer, so it describes the latest call and is lost once the
  // private part is deleted.
  return reinterpret_cast<const PerformanceDataInfoParms*>(gpci.guts->callBuffer)->xOutPerfDataVersion;
}

}  // namespace ombrix
