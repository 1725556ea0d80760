// Navigation in the 24x7 request and result buffers, the names of the
// performance domains, and the trace of both buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/trace.h"
#include "device/h24x7_records.h"

namespace ombrix {

// Request i of a request buffer (from 0).
H24x7Request* H24x7RequestBuffer_getFirstRequest(std::uint8_t* buffer);
H24x7Request* H24x7RequestBuffer_getRequestElement(std::uint8_t* buffer, int i);

// Result i of a result buffer of k24x7ResultBufferSize bytes, walking the
// results before it; null once the walk leaves the buffer.
const H24x7Result* H24x7ResultBuffer_getFirstResult(const std::uint8_t* buffer);
const H24x7Result* H24x7ResultBuffer_getResult(const std::uint8_t* buffer, int i);
const H24x7ResultElement* H24x7Result_getResultElement(const H24x7Result* result, int i);

// "Physical Chip", "Physical Core", ... or "Invalid Domain".
const char* H24x7_XlateDomain(int domain);

// The elements of the first result of a result buffer that holds `bytes`
// bytes. Only what the buffer holds is walked, whatever the result header
// claims.
class H24x7ResultElements {
 public:
  H24x7ResultElements() = default;
  H24x7ResultElements(const std::uint8_t* buffer, std::size_t bytes);

  std::size_t size() const { return count_; }
  std::uint16_t chipOrCoreIndex(std::size_t i) const { return element(i).chipOrCoreIndex.load(); }
  // Counter word k (from 0) of element i: the 8 bytes at 8 × k of its data;
  // 0 when the element's data is shorter.
  std::uint64_t word(std::size_t i, std::size_t k) const;

 private:
  const H24x7ResultElement& element(std::size_t i) const;

  const std::uint8_t* first_ = nullptr;
  std::size_t count_ = 0;
  std::size_t dataSize_ = 0;
};

// Field-by-field trace of a request buffer and of a result buffer.
void H24x7RequestBuffer_dump(PrintBuffer& pb, const char* title, const std::uint8_t* buffer);
void H24x7ResultBuffer_dump(PrintBuffer& pb, const char* title, const std::uint8_t* buffer, std::size_t bytes);

}  // namespace ombrix
