#include "agent/pd/pd_table.h"

#include <cstdint>

namespace ombrix {

std::uint64_t pdPerSecond(std::uint64_t difference, float seconds) {
  if (!(seconds > 0.0F)) return 0;
  const float rate = static_cast<float>(difference) / seconds;
  // 2^64 as a float: the first rate the field cannot hold.
  if (rate >= 18446744073709551616.0F) return UINT64_MAX;
  return static_cast<std::uint64_t>(rate);
}

}  // namespace ombrix
