// Messages of catalog set 10: the 24x7 request engine. The request and the
// result side each have a text, and each text a number, of its own.
#pragma once

#include "common/message.h"

namespace ombrix::msg {

// clang-format off
#define OMBRIX_H24X7_MESSAGES(X) \
  X(kP24x7RunawayRequest,     10, 3, "P24x7 runaway hcall reqeust buffer") \
  X(kP24x7RunawayResult,      10, 6, "P24x7 runaway hcall result buffer.\n") \
  X(kP24x7ReallocRequest,     10, 4, "P24x7 request buffer reallocation failed") \
  X(kP24x7ReallocResult,      10, 7, "P24x7 result buffer reallocation failed") \
  X(kP24x7AllocGuts,          10, 5, "P24x7 private data allocation failed- guts") \
  X(kP24x7AllocCallRequest,   10, 8, "P24x7 private data allocation failed- hcall() request buffer") \
  X(kP24x7AllocCallResult,    10, 9, "P24x7 private data allocation failed- hcall() result buffer")
// clang-format on

OMBRIX_DECLARE_MESSAGES(OMBRIX_H24X7_MESSAGES, kH24x7Messages)

}  // namespace ombrix::msg
