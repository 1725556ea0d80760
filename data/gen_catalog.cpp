// Writes the gencat source of the message catalog from the message tables
// compiled into the programs, so that the catalog and the built-in texts
// can never disagree.
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "agent/h24x7/h24x7_messages.h"
#include "agent/hv/gpci_messages.h"
#include "agent/hv/processor_messages.h"
#include "agent/partition/partition_messages.h"
#include "agent/pd/pd_bus_messages.h"
#include "agent/registry/registry_messages.h"
#include "agent/samplers/buz_messages.h"
#include "agent/system/system_messages.h"
#include "agent/samplers/sampler_messages.h"
#include "common/messages.h"

namespace {

using ombrix::MessageDef;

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

int main() {
  const std::span<const MessageDef> tables[] = {
      ombrix::msg::kCoreMessages,
      ombrix::msg::kGpciMessages,
      ombrix::msg::kH24x7Messages,
      ombrix::msg::kProcessorMessages,
      ombrix::msg::kPdBusMessages,
      ombrix::msg::kBuzMessages,
      ombrix::msg::kSystemMessages,
      ombrix::msg::kSamplerMessages,
      ombrix::msg::kPartitionMessages,
      ombrix::msg::kRegistryMessages,
  };
  // A (set, number) that two programs fill with different texts is left out,
  // so each program shows its own built-in text for it.
  std::map<std::pair<int, int>, std::pair<const char*, bool>> entries;
  for (const auto& table : tables) {
    for (const MessageDef& m : table) {
      auto [it, inserted] = entries.try_emplace({m.set, m.number}, m.text, true);
      if (!inserted && std::string(it->second.first) != m.text) it->second.second = false;
    }
  }
  std::printf("$ Generated from the message tables; do not edit.\n$quote \"\n");
  int set = 0;
  for (const auto& [key, value] : entries) {
    if (!value.second) continue;
    if (key.first != set) {
      set = key.first;
      std::printf("$set %d\n", set);
    }
    std::printf("%d %s\n", key.second, quoted(value.first).c_str());
  }
  return 0;
}
