#include "agent/pd/pd_table.h"

#include <cstdint>

namespace ombrix {

std::uint64_t pdPerSecond(std::uint64_t difference, float seconds) {
  if (!(seconds > 0.0F)) return 0;
  return pdWholeCount(static_cast<float>(difference) / seconds);
}

std::uint64_t pdWholeCount(double figure) {
  // 2^64: the first figure the count cannot hold.
  if (figure >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(figure);
}

}  // namespace ombrix
