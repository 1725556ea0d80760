/*
 * Runs 24x7 data requests against the hypervisor for a P24x7 object and gathers the answers in
 * that object's growing result buffer. p24x7_AppendGroupRequest2 looks a group up in the catalog
 * and records a request; p24x7_IssueRequests translates it into the call buffer, then calls and
 * accumulates until the answer is complete or the call limit is reached. The call buffers and the
 * continuation state live in self.guts, made on first use, whereas requests and resultBuffer
 * belong to the object itself. Read results after an issue and before the next p24x7_Clear or
 * p24x7_Release.
 */
#include "agent/h24x7/p24x7_tools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "agent/core/trace.h"
#include "agent/h24x7/h24x7_messages.h"
#include "agent/hv/kex_tools.h"
#include "agent/platform/timebase.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

// A catalog name that stands for a request without a catalog group.
constexpr const char* kRawRequestName = "Raw";

bool isPartial(std::uint64_t rc) { return rc == k24x7PartialRc || rc == k24x7PartialHvRc; }

bool isRaw(const P24x7Request& request) {
  // A null name is not raw; it goes to the catalog lookup, which refuses it with
  // k24x7NullArgument.
  return request.name != nullptr && std::strcmp(request.name, kRawRequestName) == 0;
}

std::uint64_t failWith(P24x7& self, std::uint64_t rc, const MessageDef& message) {
  // Stores the code and its message text in the object and hands the code back, so a caller can
  // fail in one return. Codes from the catalog lookup or the hypervisor are returned but not
  // stored, so self.rc alone does not tell how an issue went.
  self.rc = rc;
  self.msg = catalogText(message);
  return rc;
}

std::uint64_t _p24x7_newPrivateData(P24x7& self) {
  // Zeroed storage matters: hcallRequestBytes starts at 0, so the first translation has nothing to
  // clear. self.guts is set only when all three allocations succeeded; on a failure the earlier
  // ones are freed and the next call may try again.
  auto* guts = static_cast<P24x7Guts*>(std::calloc(1, sizeof(P24x7Guts)));
  if (guts == nullptr) return failWith(self, k24x7AllocFailed, msg::kP24x7AllocGuts);
  std::memcpy(guts->eyeCatcher, kP24x7EyeCatcher, sizeof kP24x7EyeCatcher);
  guts->hcallRequestBuffer = static_cast<std::uint8_t*>(std::calloc(1, k24x7ResultBufferSize));
  if (guts->hcallRequestBuffer == nullptr) {
    std::free(guts);
    return failWith(self, k24x7AllocFailed, msg::kP24x7AllocCallRequest);
  }
  guts->hcallResultBuffer = static_cast<std::uint8_t*>(std::calloc(1, k24x7ResultBufferSize));
  if (guts->hcallResultBuffer == nullptr) {
    std::free(guts->hcallRequestBuffer);
    std::free(guts);
    return failWith(self, k24x7AllocFailed, msg::kP24x7AllocCallResult);
  }
  self.guts = guts;
  return 0;
}

std::uint64_t _p24x7_validatePrivateData(P24x7* self) {
  if (self == nullptr) {
    traceIf(kTrace24x7, "debug- %s\n", "_p24x7_validatePrivateData- NULL self pointer passed!");
    return k24x7Unusable;
  }
  if (self->guts == nullptr) return _p24x7_newPrivateData(*self);
  if (std::strncmp(self->guts->eyeCatcher, kP24x7EyeCatcher, sizeof kP24x7EyeCatcher - 1) != 0) {
    self->rc = k24x7BadEyeCatcher;
    traceIf(kTrace24x7, "debug- %s\n", "P24x7 private data corruption- bogus eye-catcher");
    return k24x7BadEyeCatcher;
  }
  return 0;
}

// Grows one of the object's arrays to exactly newSize bytes.
struct ArrayKind {
  const char* trace;
  const MessageDef& runaway;
  const MessageDef& reallocFailed;
};
const ArrayKind kRequestArray = {
    "debug- _p24x7_extendRequestBuffer- extending client p24x7 request buffer... newSize=[%d]\n",
    msg::kP24x7RunawayRequest, msg::kP24x7ReallocRequest};
const ArrayKind kResultArray = {
    "debug- _p24x7_extendResponseBuffer- extending client p24x7 result buffer... newSize=[%d]\n",
    msg::kP24x7RunawayResult, msg::kP24x7ReallocResult};

template <typename T>
std::uint64_t extendArray(P24x7& self, const ArrayKind& kind, T*& array, std::int32_t& capacity, std::int32_t newSize) {
  // capacity and newSize are in bytes, not elements. A size that already fits returns before the
  // limit is looked at, so storage once gained stays usable.
  if (capacity >= newSize) return 0;
  if (traceOn(kTrace24x7)) {
    PrintBuffer pb(traceFile);
    pb.printf(kind.trace, newSize);
  }
  // The limit is held against the present capacity, not newSize: the growth that passes it
  // succeeds and the next one is refused.
  if (capacity > kP24x7ArrayLimit) return failWith(self, k24x7Runaway, kind.runaway);
  void* grown = std::realloc(array, static_cast<std::size_t>(newSize));
  // On failure realloc leaves the old block alone, so array and capacity still describe valid
  // storage. On success the block may have moved and its new bytes are not initialised; pointers
  // into it must be taken again.
  if (grown == nullptr) return failWith(self, k24x7ReallocFailed, kind.reallocFailed);
  array = static_cast<T*>(grown);
  capacity = newSize;
  return 0;
}

std::uint64_t _p24x7_extendRequestBuffer(P24x7& self, std::int32_t newSize) {
  return extendArray(self, kRequestArray, self.requests, self.requestCapacity, newSize);
}

std::uint64_t _p24x7_extendResultBuffer(P24x7& self, std::int32_t newSize) {
  return extendArray(self, kResultArray, self.resultBuffer, self.resultCapacity, newSize);
}

// Takes a request's data range from its catalog group.
void takeGroup(P24x7Request& request, const H24x7CatalogGroup* group) {
  request.group = group;
  request.dataOffset = group->dataOffs.load();
  request.dataSize = group->dataSize.load();
}

std::uint64_t _p24x7_xlateRequests(P24x7& self) {
  P24x7Guts& guts = *self.guts;
  // Clears what the previous translation wrote, so its byte count must still be intact here; it is
  // reset just below.
  std::memset(guts.hcallRequestBuffer, 0, static_cast<std::size_t>(guts.hcallRequestBytes));
  auto* head = reinterpret_cast<H24x7RequestBuffer*>(guts.hcallRequestBuffer);
  head->interfaceVersion = k24x7InterfaceVersion;
  head->numRequests = static_cast<std::uint8_t>(self.requestCount);
  guts.hcallRequestBytes = sizeof(H24x7RequestBuffer);
  guts.resultEstimate = sizeof(H24x7ResultBuffer);
  if (self.requestCount == 0) {
    traceIf(kTrace24x7, "debug- %s\n", "_p24x7_xlateRequests- No requests to translate-- nothing to do...");
    return 0;
  }
  const std::span<P24x7Request> requests(self.requests, static_cast<std::size_t>(self.requestCount));
  auto lookUp = [](const P24x7Request& request, const H24x7CatalogGroup** group, std::uint64_t* version) {
    const std::uint64_t rc = _p24x7_findGroup(request.name, group, version);
    if (rc != 0) {
      traceIf(kTrace24x7, "debug- _p24x7_xlateRequests- Failure finding groupName=[%s] in catalog! rc=[%016lX]\n",
              request.name != nullptr ? request.name : "", static_cast<unsigned long>(rc));
    }
    return rc;
  };
  // The offsets were taken from the catalog of the first append; a newer
  // catalog may have moved them.
  const auto named = std::find_if(requests.begin(), requests.end(), [](const P24x7Request& r) { return !isRaw(r); });
  // One lookup is enough to learn the installed version. When all requests are raw the catalog is
  // not needed and is left alone.
  if (named != requests.end()) {
    const H24x7CatalogGroup* group = nullptr;
    std::uint64_t version = 0;
    if (const std::uint64_t rc = lookUp(*named, &group, &version); rc != 0) return rc;
    // On a difference the named requests take their offset and size anew, while raw requests keep
    // the range they came with. Offsets taken under version 5, for example, are refreshed once the
    // lookup reports 6.
    if (version != guts.catalogVersion) {
      guts.catalogVersion = version;
      for (P24x7Request& request : requests) {
        if (isRaw(request)) continue;
        if (const std::uint64_t rc = lookUp(request, &group, &version); rc != 0) return rc;
        takeGroup(request, group);
        request.resultValid = 0;
      }
    }
  }
  std::uint64_t estimate = guts.resultEstimate;
  for (const P24x7Request& request : requests) {
    auto* out = reinterpret_cast<H24x7Request*>(guts.hcallRequestBuffer + guts.hcallRequestBytes);
    out->performanceDomain = request.performanceDomain;
    out->dataSize.store(request.dataSize);
    out->dataOffset.store(request.dataOffset);
    out->firstLpar.store(request.firstLpar);
    out->lparCount.store(request.lparCount);
    out->firstChipOrCore.store(request.firstChipOrCore);
    out->chipOrCoreCount.store(request.chipOrCoreCount);
    guts.hcallRequestBytes += sizeof(H24x7Request);

    // "All" is expected to be a handful; larger answers grow the buffer.
    auto counted = [](std::uint16_t count) -> std::uint64_t { return count == k24x7All ? 5 : count; };
    std::uint64_t bytes = request.dataSize + sizeof(H24x7ResultElement);
    // A count of 0 is left out as a factor so that it cannot wipe out the estimate. One partition
    // and k24x7All cores give 1 × 5 elements, plus one result header.
    if (request.lparCount != 0) bytes *= counted(request.lparCount);
    if (request.chipOrCoreCount != 0) bytes *= counted(request.chipOrCoreCount);
    estimate += bytes + sizeof(H24x7Result);
  }
  // The estimate only sizes the buffer in advance; beyond the arrays' limit
  // it would only ask for storage that could never be grown into.
  guts.resultEstimate = static_cast<std::int32_t>(std::min<std::uint64_t>(estimate, kP24x7ArrayLimit));
  return 0;
}

std::uint64_t _p24x7_getDataHcall(P24x7& self) {
  P24x7Guts& guts = *self.guts;
  if (traceOn(kTrace24x7)) {
    PrintBuffer pb(traceFile);
    pb.printf("debug- %s\n", "_p24x7_getDataHcall-");
    H24x7RequestBuffer_dump(pb, "guts->hcallRequestBuffer", guts.hcallRequestBuffer);
  }
  std::uint64_t requestLength = static_cast<std::uint64_t>(guts.hcallRequestBytes);
  // The flag is carried in the same word as the length. 0x04 takes precedence when both bits are
  // set.
  if ((self.callFlags & 0x04) != 0) {
    requestLength |= kKexRequestFlagBit63;
  } else if ((self.callFlags & 0x08) != 0) {
    requestLength |= kKexRequestFlagBit62;
  }
  KEXCMD cmd{};
  cmd.command.store(kKexCmd24x7Data);
  cmd.token.store(kToken24x7Data);
  cmd.buffer.store(reinterpret_cast<std::uintptr_t>(guts.hcallResultBuffer));
  cmd.length.store(p24x7BufferSizeForTesting);
  cmd.request.store(reinterpret_cast<std::uintptr_t>(guts.hcallRequestBuffer));
  cmd.requestLength.store(requestLength);
  // Start and end describe the latest call; callTimeTb adds up the calls, and p24x7_Clear does not
  // reset it.
  self.callStartTb = readTimebase();
  const std::uint64_t rc = kex_linux_cmd(cmd);
  self.callEndTb = readTimebase();
  self.callTimeTb += self.callEndTb - self.callStartTb;
  const auto* answer = reinterpret_cast<const H24x7ResultBuffer*>(guts.hcallResultBuffer);
  // The call's code goes in the upper half and the answer's detailed code in the lower: 1 and 2
  // give 0x0000000100000002. A nonzero detailed code makes the result nonzero even when the call
  // itself returned 0.
  const std::uint64_t newRc = rc << 32 | answer->detailedRc.load();
  traceIf(kTrace24x7, "debug- _p24x7_getDataHcall- newRc=[%016lX]\n", static_cast<unsigned long>(newRc));
  return newRc;
}

// Adds the elements of one answer to the accumulated result and, when the
// answer was partial, moves the first request on to the element after the
// last one received. An answer is checked whole before anything of it is
// added, so that a request repeated after a refused answer adds nothing
// twice.
std::uint64_t _p24x7_accumulateResults(P24x7& self) {
  P24x7Guts& guts = *self.guts;
  const auto* answer = reinterpret_cast<const H24x7ResultBuffer*>(guts.hcallResultBuffer);
  {
    // The header is taken from the latest answer before any check, so a refused answer still
    // leaves its failingReqIndex and detailedRc for the caller. A copied numResults of 0 also
    // makes p24x7_resultElements return an empty view.
    auto* head = reinterpret_cast<H24x7ResultBuffer*>(self.resultBuffer);
    head->interfaceVersion = answer->interfaceVersion;
    head->numResults = answer->numResults;
    head->failingReqIndex = answer->failingReqIndex;
    head->detailedRc = answer->detailedRc;
    head->cecConfigInstanceId = answer->cecConfigInstanceId;
    head->catalogVersionNumber = answer->catalogVersionNumber;
  }
  if (answer->numResults == 0) {
    traceIf(kTrace24x7, "debug- %s\n", "_p24x7_accumulateResults- ASSERT! Expected at least one result!");
    return k24x7Unusable;
  }
  const H24x7Result* result = H24x7ResultBuffer_getFirstResult(guts.hcallResultBuffer);
  const std::uint16_t returned = result->numElementsReturned.load();
  const std::uint16_t dataSize = result->elementDataSize.load();
  const std::size_t elementBytes = std::size_t{returned} * (sizeof(H24x7ResultElement) + dataSize);
  constexpr std::size_t kFirstElement = sizeof(H24x7ResultBuffer) + sizeof(H24x7Result);
  // The counts come from the answer, and the copy below reads that many bytes from the call
  // buffer, so they must fit behind the two headers.
  if (elementBytes > k24x7ResultBufferSize - kFirstElement) {
    traceIf(kTrace24x7, "debug- _p24x7_accumulateResults- answer claims %u elements of %u bytes, more than its buffer\n",
            returned, dataSize);
    return k24x7Unusable;
  }
  auto* total = reinterpret_cast<H24x7Result*>(self.resultBuffer + sizeof(H24x7ResultBuffer));
  // The accumulated header has meaning only once a partial answer has been stored; before that the
  // count starts at 0.
  const std::uint16_t before = guts.continuing != 0 ? total->numElementsReturned.load() : 0;
  // Elements are found by a fixed stride, so parts with another data size could not be joined into
  // one result.
  if (guts.continuing != 0 && total->elementDataSize.load() != dataSize) {
    traceIf(kTrace24x7, "debug- _p24x7_accumulateResults- ASSERT! Element size changed from %u to %u!\n",
            total->elementDataSize.load(), dataSize);
    return k24x7Unusable;
  }
  const bool complete = result->resultCompleteFlag != 0;
  if (!complete) {
    // An unfinished result must come with a partial code, since that code is what makes
    // _p24x7_getData call again.
    if (!isPartial(guts.lastRc)) {
      traceIf(kTrace24x7, "debug- %s\n", "_p24x7_accumulateResults- ASSERT! Result wasn't complete, but rc was 0!");
      return k24x7Unusable;
    }
    // Only the first request is moved on, so a stop at another one could not be continued.
    if (answer->failingReqIndex != 0) {
      traceIf(kTrace24x7, "debug- _p24x7_accumulateResults- ASSERT! Result incomplete at request %u, not the first!\n",
              answer->failingReqIndex);
      return k24x7Unusable;
    }
    // The next start is worked out from the last element, so there must be one, from this answer
    // or an earlier one.
    if (before + returned == 0) {
      traceIf(kTrace24x7, "debug- %s\n", "_p24x7_accumulateResults- ASSERT! Result incomplete without any element!");
      return k24x7Unusable;
    }
  }
  // The result header is counted once. Say a first answer brings 3 elements and the next 2:
  // resultBytes grows by the header and 3 elements, then by 2 elements, and numElementsReturned
  // goes from 3 to 5.
  const std::int32_t headerBytes = guts.continuing != 0 ? 0 : sizeof(H24x7Result);
  // An answer that does not continue one starts the result afresh: a
  // complete answer that came with a partial return code is asked for
  // again, and the repeated answer replaces it rather than following it.
  if (guts.continuing == 0) self.resultBytes = sizeof(H24x7ResultBuffer);
  const std::int32_t needed = self.resultBytes + headerBytes + static_cast<std::int32_t>(elementBytes);
  if (const std::uint64_t rc = _p24x7_extendResultBuffer(self, needed); rc != 0) {
    traceIf(kTrace24x7, "debug- _p24x7_accumulateResults- Failure extending result buffer! rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
    return rc;
  }
  // Taken again because the extension may have moved the buffer.
  total = reinterpret_cast<H24x7Result*>(self.resultBuffer + sizeof(H24x7ResultBuffer));
  total->resultIndex = result->resultIndex;
  total->resultCompleteFlag = result->resultCompleteFlag;
  total->elementDataSize.store(dataSize);
  total->numElementsReturned.store(static_cast<std::uint16_t>(before + returned));
  self.resultBytes += headerBytes;
  std::memcpy(self.resultBuffer + self.resultBytes, guts.hcallResultBuffer + kFirstElement, elementBytes);
  self.resultBytes += static_cast<std::int32_t>(elementBytes);
  if (complete) return 0;

  guts.continuing = 1;
  const H24x7ResultElement* last = H24x7Result_getResultElement(total, before + returned - 1);
  H24x7Request* first = H24x7RequestBuffer_getFirstRequest(guts.hcallRequestBuffer);
  const auto domain = static_cast<H24x7Domain>(first->performanceDomain);
  // In the two physical domains the walk goes by chip or core index, in the others by partition: a
  // last index of 7 makes the next call start at 8. Only the call buffer changes, so the client's
  // request keeps its original start and can be issued again.
  if (domain == H24x7Domain::PhysicalChip || domain == H24x7Domain::PhysicalCore) {
    first->firstChipOrCore.store(static_cast<std::uint16_t>(last->chipOrCoreIndex.load() + 1));
  } else {
    first->firstLpar.store(static_cast<std::uint16_t>(last->lpIndex.load() + 1));
  }
  std::memset(guts.hcallResultBuffer, 0, k24x7ResultBufferSize);
  return guts.lastRc;
}

std::uint64_t _p24x7_getData(P24x7& self) {
  P24x7Guts& guts = *self.guts;
  // The estimate starts from the size of the buffer header, so even an issue without requests gets
  // room for the header that accumulating copies.
  if (const std::uint64_t rc = _p24x7_extendResultBuffer(self, guts.resultEstimate); rc != 0) {
    traceIf(kTrace24x7, "debug- _p24x7_getData- Failure extending result buffer! rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
    return rc;
  }
  std::memset(self.resultBuffer, 0, static_cast<std::size_t>(self.resultCapacity));
  std::memset(guts.hcallResultBuffer, 0, k24x7ResultBufferSize);
  self.resultBytes = sizeof(H24x7ResultBuffer);
  guts.continuing = 0;
  for (int call = 1;; ++call) {
    guts.lastRc = _p24x7_getDataHcall(self);
    // Any other code adds nothing, and the request is sent again until the limit, as it is after a
    // refused partial answer.
    if (guts.lastRc == 0 || isPartial(guts.lastRc)) {
      if (traceOn(kTrace24x7)) {
        PrintBuffer pb(traceFile);
        H24x7ResultBuffer_dump(pb, "hcallResultBuffer", guts.hcallResultBuffer, k24x7ResultBufferSize);
      }
      // Without requests a result count of 0 is expected, so the refusal that comes back here is
      // turned into 0 below.
      const std::uint64_t accumulated = _p24x7_accumulateResults(self);
      // A complete answer that could not be taken is no success.
      if (guts.lastRc == 0) return self.requestCount == 0 ? 0 : accumulated;
    }
    // Giving up returns the last code, which may be a partial one; elements gathered so far stay
    // in resultBuffer.
    if (call == kP24x7MaxDataCalls) {
      traceIf(kTrace24x7, "debug- Failed to get 24x7 data .. rc=[%016lX]\n", static_cast<unsigned long>(guts.lastRc));
      return guts.lastRc;
    }
  }
}

void traceObject(const P24x7& self, const char* title) {
  PrintBuffer pb(traceFile, 8192);
  pb.printf("debug- p24x7_IssueRequests- %s self=\n", title);
  printBufferAsHex(&self, reinterpret_cast<std::uintptr_t>(&self), sizeof self, 0, 0, pb);
  if (self.msg != nullptr) pb.printf("%s - rc msg=[%s]\n", "debug- p24x7_IssueRequests", self.msg);
  if (self.guts != nullptr) {
    pb.printf("debug- _p24x7DecodeGuts- guts=[%016lX]\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(self.guts)));
    printBufferAsHex(self.guts, reinterpret_cast<std::uintptr_t>(self.guts), sizeof *self.guts, 0, 0, pb);
  }
  for (int i = 0; i < self.requestCount; ++i) {
    const P24x7Request& r = self.requests[i];
    pb.printf(
        "debug- client request [%d] name=[%s] group=[%016lX] resultValid=[%u] performanceDomain=[%u] firstLpar=[%u] "
        "lparCount=[%u] firstChipOrCore=[%u] chipOrCoreCount=[%u] dataOffset=[%u] dataSize=[%u]\n",
        i, r.name != nullptr ? r.name : "", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(r.group)),
        r.resultValid, r.performanceDomain, r.firstLpar, r.lparCount, r.firstChipOrCore, r.chipOrCoreCount,
        r.dataOffset, r.dataSize);
  }
  if (self.resultBytes != 0) {
    H24x7ResultBuffer_dump(pb, "resultBuffer", self.resultBuffer, static_cast<std::size_t>(self.resultBytes));
  }
}

}  // namespace

std::uint64_t p24x7_AppendGroupRequest2(P24x7* self, const char* groupName, std::int32_t domain,
                                        std::int32_t firstChipOrCore, std::int32_t chipOrCoreCount,
                                        std::int32_t firstLpar, std::int32_t lparCount) {
  traceIf(kTrace24x7,
          "debug- p24x7_AppendGroupRequest2- groupName=[%s], domain=[%d] firstChipOrCore=[%d] chipOrCoreCount=[%d] "
          "firstLpar=[%d] lparCount=[%d] \n",
          groupName != nullptr ? groupName : "", domain, firstChipOrCore, chipOrCoreCount, firstLpar, lparCount);
  if (const std::uint64_t rc = _p24x7_validatePrivateData(self); rc != 0) return rc;
  if (self->requestCount >= kP24x7MaxRequests) return k24x7TooManyRequests;
  const H24x7CatalogGroup* group = nullptr;
  std::uint64_t version = 0;
  if (const std::uint64_t rc = _p24x7_findGroup(groupName, &group, &version); rc != 0) {
    traceIf(kTrace24x7, "debug- p24x7_AppendGroupRequest2 - Failure finding groupName=[%s] in catalog! rc=[%016lX]\n",
            groupName != nullptr ? groupName : "", static_cast<unsigned long>(rc));
    return rc;
  }
  // requestBytes and requestCount change only after every step that can fail, so a failed append
  // leaves the recorded requests as they were.
  const std::int32_t needed = self->requestBytes + static_cast<std::int32_t>(sizeof(P24x7Request));
  if (const std::uint64_t rc = _p24x7_extendRequestBuffer(*self, needed); rc != 0) {
    traceIf(kTrace24x7, "debug- p24x7_AppendGroupRequest- Failure extending request buffer! rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
    return rc;
  }
  P24x7Request& request = self->requests[self->requestCount];
  // The slot may hold uninitialised bytes from realloc, so it is given defaults first.
  request = P24x7Request{};
  // The pointer is kept, not the text: the string must live as long as the request, because
  // translation looks the group up by it again.
  request.name = groupName;
  request.performanceDomain = static_cast<std::uint8_t>(domain);
  request.firstChipOrCore = static_cast<std::uint16_t>(firstChipOrCore);
  request.chipOrCoreCount = static_cast<std::uint16_t>(chipOrCoreCount);
  request.firstLpar = static_cast<std::uint16_t>(firstLpar);
  request.lparCount = static_cast<std::uint16_t>(lparCount);
  takeGroup(request, group);
  // Recorded for the first request only. If a later append saw a newer catalog, translation finds
  // the difference and refreshes all named requests.
  if (self->requestCount == 0) self->guts->catalogVersion = version;
  self->requestBytes = needed;
  ++self->requestCount;
  return 0;
}

std::uint64_t p24x7_IssueRequests(P24x7* self) {
  if (const std::uint64_t rc = _p24x7_validatePrivateData(self); rc != 0) return rc;
  if (traceOn(kTrace24x7)) traceObject(*self, "BEFORE");
  // Continuation moves only the first request on, so an issue carries one.
  if (self->requestCount > 1) return k24x7TooManyRequests;
  if (const std::uint64_t rc = _p24x7_xlateRequests(*self); rc != 0) {
    traceIf(kTrace24x7, "debug- p24x7_IssueRequests- Failure translating client requests!  rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
    return rc;
  }
  const std::uint64_t rc = _p24x7_getData(*self);
  if (rc != 0) {
    traceIf(kTrace24x7, "debug- p24x7_IssueRequests- Failure in hypervisor get 24x7 data call. rc=[%016lX]\n",
            static_cast<unsigned long>(rc));
  }
  if (traceOn(kTrace24x7)) traceObject(*self, " AFTER");
  return rc;
}

const std::uint8_t* p24x7_getResultBuffer(const P24x7* self) { return self != nullptr ? self->resultBuffer : nullptr; }

H24x7ResultElements p24x7_resultElements(const P24x7& self) {
  // The view points into resultBuffer, so use it before the next issue, p24x7_Clear or
  // p24x7_Release, which may move, zero or free that storage. Passing resultBytes rather than the
  // capacity limits it to what was gathered.
  return H24x7ResultElements(self.resultBuffer, self.resultBuffer != nullptr ? static_cast<std::size_t>(self.resultBytes) : 0);
}

void p24x7_Clear(P24x7& self) {
  self.rc = 0;
  self.msg = nullptr;
  self.requestCount = 0;
  // The byte counts tell how much was used, so they are zeroed only after these two clears. The
  // arrays, their capacities and guts stay for the next round.
  if (self.requests != nullptr) std::memset(self.requests, 0, static_cast<std::size_t>(self.requestBytes));
  if (self.resultBuffer != nullptr) std::memset(self.resultBuffer, 0, static_cast<std::size_t>(self.resultBytes));
  self.requestBytes = 0;
  self.resultBytes = 0;
}

void _p24x7_deletePrivateData(P24x7* self) {
  if (self == nullptr || self->guts == nullptr) return;
  std::free(self->guts->hcallRequestBuffer);
  std::free(self->guts->hcallResultBuffer);
  std::free(self->guts);
  // Null lets _p24x7_validatePrivateData make new private data on the next use.
  self->guts = nullptr;
}

void p24x7_Release(P24x7& self) {
  _p24x7_deletePrivateData(&self);
  std::free(self.requests);
  std::free(self.resultBuffer);
  // Resets the freed pointers and the capacities together; a stale capacity would make extendArray
  // skip the allocation and leave a null array in use.
  self = P24x7{};
}

}  // namespace ombrix
