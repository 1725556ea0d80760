// Reading the text of commands and files that the partition objects take
// their figures from: words of a line, whole unsigned numbers, and names
// cut to fit their fields.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/text_field.h"

namespace ombrix {

// The name field of a disk or an interface entry.
inline constexpr std::size_t kPdDeviceNameSize = 64;

// The blank-separated words of a line (blanks, tabs, line ends).
std::vector<std::string_view> pdWords(std::string_view line);

// A whole word as an unsigned decimal number; false for anything else
// (signs, other characters, a value beyond 64 bits).
inline bool pdUnsigned(std::string_view word, std::uint64_t& value) {
  const char* end = word.data() + word.size();
  const auto [at, ec] = std::from_chars(word.data(), end, value);
  return !word.empty() && ec == std::errc{} && at == end;
}

// The name as the field holds it: cut as copyTextField cuts it.
template <std::size_t N>
std::string_view pdFittedName(const char (&)[N], std::string_view name) {
  return name.substr(0, N - 1);
}

}  // namespace ombrix
