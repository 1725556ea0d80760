// Quoting of outside text (interface names and the like) for command lines
// that the command runner hands to the shell.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// text as one POSIX shell word: in single quotes, each embedded ' written as
// '\''. The shell expands nothing inside. A command line is a C string, so
// text must not hold a NUL byte (the caller's names never do).
std::string shellQuote(std::string_view text);

}  // namespace ombrix
