// The gencat source of the message catalog, made from the message tables
// compiled into the programs.
#pragma once

#include <span>
#include <string>

#include "common/message.h"

namespace ombrix {

// The source of a catalog that holds every message of the tables, by set
// and number; 0, or -1 with the reason in error when two messages share a
// set and number: a catalog holds one text per number, so one of them
// would show the other's text.
int catalogSource(std::span<const std::span<const MessageDef>> tables, std::string& source, std::string& error);

}  // namespace ombrix
