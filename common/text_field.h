// Text in the fixed-size fields of records: the text, NUL-terminated, and
// zeros after it. Such a field carries nothing left over from a buffer it
// came through, and two fields of the same text are equal byte for byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ombrix {

// A field's text: up to its first NUL, or the whole field when it has none.
template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

// Copies text into a field, cut to fit and NUL-terminated; the rest of the
// field is zeroed.
template <std::size_t N>
void copyTextField(char (&field)[N], std::string_view text) {
  const std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), length);
}

// A field as copyTextField would have made it from its own text: cut to
// fit with its NUL, zeros after the text.
template <std::size_t N>
void clearAfterText(char (&field)[N]) {
  const std::size_t length = strnlen(field, N - 1);
  std::memset(field + length, 0, N - length);
}

}  // namespace ombrix
