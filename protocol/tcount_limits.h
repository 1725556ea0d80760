// The bounds of the counter groups that a reading measures and that the
// counter-group record carries: counters per group (the processor's
// counters measured at once) and groups in all. Shared by the polling
// object, the record and the client.
#pragma once

#include <cstdint>

namespace ombrix {

inline constexpr std::uint32_t kTcountCountersPerGroup = 6;
inline constexpr std::uint32_t kTcountMaxGroups = 300;

}  // namespace ombrix
