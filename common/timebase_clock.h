// The stand-in for the processor's time base register on machines that have
// none: a monotonic clock scaled to 512 MHz. The agent's readTimebase and the
// platform simulator's counters both use it, so that the simulated counters
// and the agent's timestamps share one time line.
#pragma once

#include <cstdint>
#include <ctime>

namespace ombrix {

inline constexpr std::uint64_t kSimulatedTimebaseHz = 512000000;

inline std::uint64_t monotonicTimebase() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 512 ticks per microsecond: 64 ticks per 125 ns.
  return static_cast<std::uint64_t>(ts.tv_sec) * kSimulatedTimebaseHz +
         static_cast<std::uint64_t>(ts.tv_nsec) * 64 / 125;
}

}  // namespace ombrix
