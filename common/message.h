// The shape of an operator message: its place in the message catalog and the
// built-in text used when the catalog has none. Each module declares its
// messages once, with OMBRIX_DECLARE_MESSAGES over an X-macro list, which also
// yields the array that the catalog generator walks.
#pragma once

#include <cstdint>

namespace ombrix {

struct MessageDef {
  int set;
  int number;
  const char* text;  // default text, usually a printf format
};

#define OMBRIX_MESSAGE_CONSTANT(name, set, number, text) \
  inline constexpr ::ombrix::MessageDef name{set, number, text};
#define OMBRIX_MESSAGE_ENTRY(name, set, number, text) name,

// Declares one constant per message and the array `tableName` listing them.
#define OMBRIX_DECLARE_MESSAGES(LIST, tableName)  \
  LIST(OMBRIX_MESSAGE_CONSTANT)                   \
  inline constexpr ::ombrix::MessageDef tableName[] = {LIST(OMBRIX_MESSAGE_ENTRY)};

}  // namespace ombrix
