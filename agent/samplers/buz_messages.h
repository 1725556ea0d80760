// Messages of the bus utilisation sampler (catalog set 2).
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_BUZ_MESSAGES(X) \
  X(kBuzFabricCreateFailed, 2, 31, "morvek- Error creating the Fabricon object. rc=[%016lX] msg=[%s].") \
  X(kBuzMcCreateFailed,     2, 32, "morvek- Error creating the Memory Controller object. rc=[%016lX] msg=[%s].") \
  X(kBuzIoCreateFailed,     2, 33, "morvek- Error creating the I/O Controller object. rc=[%016lX] msg=[%s].") \
  X(kBuzFabricPollFailed,   2, 34, "morvek- Error polling the Fabricon object. rc=%016lX msg=%s.") \
  X(kBuzIoPollFailed,       2, 35, "morvek- Error polling the I/O Controller object. rc=%016lX msg=%s.") \
  X(kBuzMcPollFailed,       2, 36, "morvek- Error polling the Memory Controller object. rc=%016lX msg=%s.") \
  X(kBuzTooManyChips,       2, 99, "morvek- Chip id %d not recorded: more than %d chips.")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_BUZ_MESSAGES, kBuzMessages)

}  // namespace ombrix::msg
