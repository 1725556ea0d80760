// The agent's time source: the processor's time base register and its
// frequency in ticks per second.
#pragma once

#include <cstdint>

#include "common/timebase_clock.h"

namespace ombrix {

inline constexpr float kDefaultTimebaseFrequency = 512000000.0f;

// The time base register, read without a system call. Processors without
// one get the monotonic stand-in that ticks at the default frequency.
inline std::uint64_t readTimebase() noexcept {
#if defined(__powerpc64__)
  std::uint64_t tb;
  asm volatile("mftb %0" : "=r"(tb));
  return tb;
#else
  return monotonicTimebase();
#endif
}

// Ticks per second, from the "timebase" line of /proc/cpuinfo on the first
// call and cached afterwards; kDefaultTimebaseFrequency when the file or the
// line is missing (or names no usable frequency).
float getBaseTimebaseFrequency();

// For unit tests only: forgets the cached frequency so that the next call
// reads /proc/cpuinfo again.
void resetTimebaseFrequencyCacheForTests();

}  // namespace ombrix
