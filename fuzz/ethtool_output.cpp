// `ethtool` output through the line speed: a speed is found only in an
// output that says "Speed: ", else it is left alone; one found is whole
// bytes per second of whole megabits, or 0 when no number follows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/pd/pd_entstat.h"
#include "fuzz/text_fuzz.h"

using namespace ombrix;

namespace {

// A megabit in bytes, and the largest speed a double still holds exactly
// in megabits.
constexpr std::uint64_t kBytesPerMegabit = 125000;
constexpr std::uint64_t kExactBytes = (std::uint64_t{1} << 53) >> 3;
constexpr std::uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::traceIntoNothing(kTraceEntstat);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > fuzz::kMaxText) return -1;
  const std::string_view text = fuzz::textOf(data, size);
  fuzz::FuzzOutput output(text);
  std::uint64_t speed = kUntouched;
  const bool found = _pdEntstatLineSpeed(output.get(), speed);
  if (!found) {
    if (speed != kUntouched) std::abort();
    return 0;
  }
  if (text.find("Speed: ") == std::string_view::npos) std::abort();
  if (speed != 0 && speed <= kExactBytes && speed % kBytesPerMegabit != 0) std::abort();
  return 0;
}
