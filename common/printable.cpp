/*
 * Goes through text byte by byte, one function building an escaped copy and the other stopping at
 * the first control byte.
 */
#include "common/printable.h"

#include <cstdio>

namespace ombrix {

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

bool hasControlBytes(std::string_view text) {
  for (const char ch : text) {
    // Unsigned, because where char is signed a byte such as 0xC3 would be negative and count as
    // below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace ombrix
