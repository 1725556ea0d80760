/*
 * Builds the quoted word in one pass, byte by byte.
 */
#include "agent/platform/shell_quote.h"

namespace ombrix {

std::string shellQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote, reopens them: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace ombrix
