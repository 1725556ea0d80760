/*
 * Turns raw 24x7 request and result buffers into typed pointers and text for the trace. Requests
 * have a fixed size, so one is reached by multiplication; results vary with their element count
 * and data size, so a later one is reached only by stepping over those before it.
 * H24x7ResultElements covers the first result alone: its constructor works out how many elements
 * the given bytes can hold, and its accessors rely on that count. The pointers and the view refer
 * to the caller's buffer and own nothing.
 */
#include "agent/h24x7/h24x7.h"

#include <algorithm>

#include "device/kexcmd.h"

namespace ombrix {

namespace {

// In order of domain number from 1; H24x7_XlateDomain subtracts one, so a new name also needs its
// upper bound raised.
constexpr const char* kDomainNames[] = {"Physical Chip",     "Physical Core",     "Virtual Home Core",
                                        "Virtual Home Chip", "Virtual Home Node", "Virtual Remote Node"};

// A result is its header followed by elements of equal stride, each an element header plus
// elementDataSize bytes. With 3 elements of 16 data bytes the span is the result header plus 3 ×
// (element header + 16).
std::size_t resultBytes(const H24x7Result* result) {
  return sizeof(H24x7Result) +
         std::size_t{result->numElementsReturned.load()} * (sizeof(H24x7ResultElement) + result->elementDataSize.load());
}

}  // namespace

H24x7Request* H24x7RequestBuffer_getFirstRequest(std::uint8_t* buffer) {
  return reinterpret_cast<H24x7Request*>(buffer + sizeof(H24x7RequestBuffer));
}

H24x7Request* H24x7RequestBuffer_getRequestElement(std::uint8_t* buffer, int i) {
  return reinterpret_cast<H24x7Request*>(buffer + sizeof(H24x7RequestBuffer) + sizeof(H24x7Request) * i);
}

const H24x7Result* H24x7ResultBuffer_getFirstResult(const std::uint8_t* buffer) {
  return reinterpret_cast<const H24x7Result*>(buffer + sizeof(H24x7ResultBuffer));
}

const H24x7Result* H24x7ResultBuffer_getResult(const std::uint8_t* buffer, int i) {
  std::size_t at = sizeof(H24x7ResultBuffer);
  for (int k = 0; k < i; ++k) {
    // The header at this offset must lie in the buffer before its counts are read to compute the
    // next offset.
    if (at + sizeof(H24x7Result) > k24x7ResultBufferSize) return nullptr;
    at += resultBytes(reinterpret_cast<const H24x7Result*>(buffer + at));
  }
  // Only the header of the result found is known to fit; its elements are not checked here.
  return at + sizeof(H24x7Result) <= k24x7ResultBufferSize ? reinterpret_cast<const H24x7Result*>(buffer + at)
                                                           : nullptr;
}

const H24x7ResultElement* H24x7Result_getResultElement(const H24x7Result* result, int i) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(result);
  return reinterpret_cast<const H24x7ResultElement*>(
      base + sizeof(H24x7Result) + std::size_t(i) * (sizeof(H24x7ResultElement) + result->elementDataSize.load()));
}

const char* H24x7_XlateDomain(int domain) {
  return domain >= 1 && domain <= 6 ? kDomainNames[domain - 1] : "Invalid Domain";
}

H24x7ResultElements::H24x7ResultElements(const std::uint8_t* buffer, std::size_t bytes) {
  constexpr std::size_t kFirstElement = sizeof(H24x7ResultBuffer) + sizeof(H24x7Result);
  // Leaving early keeps the default members, so the view is empty and size() is 0.
  if (buffer == nullptr || bytes < kFirstElement) return;
  if (reinterpret_cast<const H24x7ResultBuffer*>(buffer)->numResults == 0) return;
  const H24x7Result* result = H24x7ResultBuffer_getFirstResult(buffer);
  dataSize_ = result->elementDataSize.load();
  // Whole elements that fit after the two headers. With 100 bytes left and a stride of 24, fit is
  // 4, so a header claiming 10 elements yields a count of 4.
  const std::size_t fit = (bytes - kFirstElement) / (sizeof(H24x7ResultElement) + dataSize_);
  count_ = std::min<std::size_t>(result->numElementsReturned.load(), fit);
  first_ = buffer + kFirstElement;
}

// No range check: i must be below size().
const H24x7ResultElement& H24x7ResultElements::element(std::size_t i) const {
  return *reinterpret_cast<const H24x7ResultElement*>(first_ + i * (sizeof(H24x7ResultElement) + dataSize_));
}

std::uint64_t H24x7ResultElements::word(std::size_t i, std::size_t k) const {
  // Word k ends at byte 8 × (k + 1). With 16 data bytes, words 0 and 1 are read and word 2, which
  // needs 24, gives 0.
  if (8 * (k + 1) > dataSize_) return 0;
  return loadBe<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(&element(i)) + sizeof(H24x7ResultElement) + 8 * k);
}

void H24x7RequestBuffer_dump(PrintBuffer& pb, const char* title, const std::uint8_t* buffer) {
  const auto* head = reinterpret_cast<const H24x7RequestBuffer*>(buffer);
  pb.printf("debug- %s: interfaceVersion=[%u] numRequests=[%u]\n", title, head->interfaceVersion, head->numRequests);
  for (int i = 0; i < head->numRequests; ++i) {
    const auto* r = reinterpret_cast<const H24x7Request*>(buffer + sizeof(H24x7RequestBuffer) + sizeof(H24x7Request) * i);
    pb.printf(
        "debug-   request [%d] performanceDomain=[%u] [%s] dataSize=[%u] dataOffset=[%u] firstLpar=[%u] lparCount=[%u] "
        "firstChipOrCore=[%u] chipOrCoreCount=[%u]\n",
        i, r->performanceDomain, H24x7_XlateDomain(r->performanceDomain), r->dataSize.load(), r->dataOffset.load(),
        r->firstLpar.load(), r->lparCount.load(), r->firstChipOrCore.load(), r->chipOrCoreCount.load());
  }
}

void H24x7ResultBuffer_dump(PrintBuffer& pb, const char* title, const std::uint8_t* buffer, std::size_t bytes) {
  if (bytes < sizeof(H24x7ResultBuffer)) return;
  const auto* head = reinterpret_cast<const H24x7ResultBuffer*>(buffer);
  pb.printf(
      "debug- %s: interfaceVersion=[%u] numResults=[%u] failingReqIndex=[%u] detailedRc=[%08X] "
      "cecConfigInstanceId=[%016lX] catalogVersionNumber=[%016lX]\n",
      title, head->interfaceVersion, head->numResults, head->failingReqIndex, head->detailedRc.load(),
      static_cast<unsigned long>(head->cecConfigInstanceId.load()),
      static_cast<unsigned long>(head->catalogVersionNumber.load()));
  if (head->numResults != 0 && bytes >= sizeof(H24x7ResultBuffer) + sizeof(H24x7Result)) {
    const H24x7Result* r = H24x7ResultBuffer_getFirstResult(buffer);
    pb.printf("debug-   result resultIndex=[%u] resultCompleteFlag=[%u] numElementsReturned=[%u] elementDataSize=[%u]\n",
              r->resultIndex, r->resultCompleteFlag, r->numElementsReturned.load(), r->elementDataSize.load());
  }
  traceDump(pb, title, buffer, bytes);
}

}  // namespace ombrix
