// The command table of the client protocol: trace name, handler and login
// rule of every command code.
#pragma once

#include <cstdint>

#include "agent/service/morvek_io.h"

namespace ombrix {

// A command handler: reads its own request record, if any, and writes its
// own response header and record.
using CommandHandler = void (*)(const MorvekSocket& s, std::uint32_t tag);

struct CommandEntry {
  std::uint32_t code;
  const char* traceName;     // nullptr: traced as "UNKNOWN"
  CommandHandler handler;    // nullptr: served by the session itself, or unknown
  bool loginRequired;
};

// The table's entry for a code, or nullptr.
const CommandEntry* findCommand(std::uint32_t code);

// The trace name of a command, "UNKNOWN" for codes without one.
const char* morvekXlateCmd(int command);

// Commands served before a login: 20, 21, 27, 28 and 900.
bool commandNeedsLogin(std::uint32_t code);

}  // namespace ombrix
