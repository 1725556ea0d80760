// What the targets of the partition's text parsers share: the fuzzer's
// bytes as a command's collected output, a text cut into the outputs of
// successive runs, and the trace of one area formatted into nothing.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/core/trace.h"
#include "agent/platform/run_buffer.h"

namespace ombrix::fuzz {

// Longest text a target takes: far below the runner's buffer maximum.
inline constexpr std::size_t kMaxText = 65536;

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A text as the command runner would have collected it.
class FuzzOutput {
 public:
  explicit FuzzOutput(std::string_view text) {
    if (text.empty()) return;
    if (_extendRunBuffer(rb_.get(), static_cast<std::uint32_t>(text.size())) != 0) std::abort();
    std::memcpy(rb_->buffer, text.data(), text.size());
    rb_->bytesInBuffer = static_cast<std::int32_t>(text.size());
  }
  PD_RUN_BUFFER& get() { return *rb_.get(); }

 private:
  ScopedRunBuffer rb_;
};

// The first N parts of a text separated by lines of "%%" (each part keeps
// its last line end); parts the text lacks are empty, and the last one
// holds the rest.
template <std::size_t N>
std::array<std::string_view, N> textParts(std::string_view text) {
  constexpr std::string_view kSeparator = "\n%%\n";
  std::array<std::string_view, N> parts{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t at = i + 1 < N ? text.find(kSeparator) : std::string_view::npos;
    if (at == std::string_view::npos) {
      parts[i] = text;
      break;
    }
    parts[i] = text.substr(0, at + 1);
    text.remove_prefix(at + kSeparator.size());
  }
  return parts;
}

// Traces the given areas into /dev/null: every trace line is formatted
// (and so looked at by the sanitizers), none is shown.
inline void traceIntoNothing(std::uint32_t bits) {
  static FILE* sink = std::fopen("/dev/null", "we");
  if (sink == nullptr) std::abort();
  traceFile = sink;
  argDebug = bits;
}

}  // namespace ombrix::fuzz
