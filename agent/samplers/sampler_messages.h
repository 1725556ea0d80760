// Messages of the system-wide samplers (catalog set 2).
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_SAMPLER_MESSAGES(X) \
  X(kSamplerLparIdTooLarge,  2, 38, "morvek- LPAR id %d > maximum LPAR id, %d.") \
  X(kHpmcFrequencyFailed,    2, 41, "morvek- Error polling the Core Clock Frequency object. rc=%016lX msg=%s.") \
  X(kSamplerTooManyCores,    2, 98, "morvek- Core id %d not recorded: more than %d cores.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_SAMPLER_MESSAGES, kSamplerMessages)

}  // namespace ombrix::msg
