#include "data/catalog_source.h"

#include <map>
#include <utility>

namespace ombrix {

namespace {

// gencat's quoted form: backslash, quote and control characters escaped.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += *p; break;
    }
  }
  return out + "\"";
}

}  // namespace

int catalogSource(std::span<const std::span<const MessageDef>> tables, std::string& source, std::string& error) {
  std::map<std::pair<int, int>, const char*> entries;
  for (const auto& table : tables) {
    for (const MessageDef& m : table) {
      const auto [it, inserted] = entries.try_emplace({m.set, m.number}, m.text);
      if (!inserted) {
        error = "set " + std::to_string(m.set) + " number " + std::to_string(m.number) + " is given twice: " +
                quoted(it->second) + " and " + quoted(m.text);
        return -1;
      }
    }
  }
  source = "$ Generated from the message tables; do not edit.\n$quote \"\n";
  int set = 0;
  for (const auto& [key, text] : entries) {
    if (key.first != set) {
      set = key.first;
      source += "$set " + std::to_string(set) + "\n";
    }
    source += std::to_string(key.second) + " " + quoted(text) + "\n";
  }
  return 0;
}

}  // namespace ombrix
