// Messages of catalog set 8: the processor probes.
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_PROCESSOR_MESSAGES(X) \
  X(kSmtUnknownFamily, 8, 1, "getSmt- Processor family must be later than Marlo.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_PROCESSOR_MESSAGES, kProcessorMessages)

}  // namespace ombrix::msg
