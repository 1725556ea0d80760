// Warnings reported with a message catalog of hostile texts: the fuzzer's
// texts become the catalog's entries for the agent's, the registry's and the
// partition samplers' messages, and each message is looked up and reported
// with its arguments. Checks that a text used is the built-in one or the
// catalog's own for that message, that it reads exactly the arguments the
// built-in text reads (as the C library's printf parses them), and that no
// field of it is a thousand characters wide.
//
// Input: texts separated by NUL bytes; a text's first byte picks the
// message (modulo their number), the rest is its catalog text.
#include <byteswap.h>
#include <nl_types.h>
#include <printf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/partition/partition_messages.h"
#include "agent/registry/registry_messages.h"
#include "common/messages.h"
#include "common/pd_msg.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wire_fuzz.h"

using namespace ombrix;

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;
// No message reads more arguments than this; a text that reads more is
// counted as reading "too many".
constexpr std::size_t kMaxArguments = 4;

// Fields narrower than this are all a catalog text may ask for.
constexpr std::size_t kFieldBound = 1000;

struct Target {
  const MessageDef* message;
  std::vector<int> types;  // of its arguments, as printf parses the built-in text
  std::string signature;   // one letter per argument: i int, l long, s string
};

std::unique_ptr<fuzz::ScratchDir> folder;
std::vector<Target> targets;

// The arguments a format reads; kMaxArguments + 1 of type -1 when more.
std::vector<int> argumentTypes(const char* format) {
  const std::size_t n = parse_printf_format(format, 0, nullptr);
  if (n > kMaxArguments) return std::vector<int>(kMaxArguments + 1, -1);
  std::vector<int> types(n);
  parse_printf_format(format, n, types.data());
  return types;
}

char letterOf(int type) {
  switch (type) {
    case PA_INT: return 'i';
    case PA_INT | PA_FLAG_LONG: return 'l';
    case PA_STRING: return 's';
    default: std::abort();  // a message whose arguments this target cannot pass
  }
}

// Reports m with arguments of the kinds its signature names.
template <typename... Args>
void report(const MessageDef& m, std::string_view signature, Args... args) {
  if (signature.empty()) {
    // No field of the text used is a thousand characters wide.
    const std::size_t most = std::strlen(catalogText(m)) + (kFieldBound - 1) * sizeof...(Args);
    if (messageText(m, args...).size() > most) std::abort();
    reportWarning(Where{"fuzz"}, m, args...);
    return;
  }
  if constexpr (sizeof...(Args) < kMaxArguments) {
    switch (signature.front()) {
      case 'i': return report(m, signature.substr(1), args..., 7);
      case 'l': return report(m, signature.substr(1), args..., 0x1234L);
      case 's': return report(m, signature.substr(1), args..., "%s%n");
      default: break;
    }
  }
  std::abort();
}

using Entries = std::map<std::pair<int, int>, std::string>;

void putWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&word);
  out.insert(out.end(), bytes, bytes + sizeof word);
}

// The catalog in the C library's binary form, as gencat writes it: magic,
// plane size and depth, the table of (set + 1, number, text offset), the
// same table byte-swapped, then the NUL-terminated texts. A plane of size 1
// as deep as the entries holds them all: the lookup walks it to the end. A
// first entry of an unused set keeps the table from being empty.
std::vector<std::uint8_t> catalogImage(const Entries& entries) {
  std::vector<std::uint32_t> table = {100, 0, 0};
  std::string texts(1, '\0');
  for (const auto& [key, text] : entries) {
    table.insert(table.end(), {static_cast<std::uint32_t>(key.first + 1), static_cast<std::uint32_t>(key.second),
                               static_cast<std::uint32_t>(texts.size())});
    texts += text;
    texts += '\0';
  }
  std::vector<std::uint8_t> out;
  for (const std::uint32_t word : {0x960408deU, 1U, static_cast<std::uint32_t>(table.size() / 3)}) putWord(out, word);
  for (const std::uint32_t word : table) putWord(out, word);
  for (const std::uint32_t word : table) putWord(out, bswap_32(word));
  out.insert(out.end(), texts.begin(), texts.end());
  return out;
}

void reopenCatalog() {
  if (kivracat != reinterpret_cast<nl_catd>(-1)) catclose(kivracat);
  kivracat = reinterpret_cast<nl_catd>(-1);
  catOpen = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietAgent();
  folder = std::make_unique<fuzz::ScratchDir>();
  setenv("NLSPATH", (folder->path() + "/%N").c_str(), 1);
  for (const std::span<const MessageDef> table : {std::span<const MessageDef>(msg::kCoreMessages),
                                                  std::span<const MessageDef>(msg::kRegistryMessages),
                                                  std::span<const MessageDef>(msg::kPartitionMessages)}) {
    for (const MessageDef& m : table) {
      Target t{&m, argumentTypes(m.text), {}};
      for (const int type : t.types) t.signature += letterOf(type);
      targets.push_back(std::move(t));
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  Entries entries;
  std::vector<const Target*> chosen;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at < size;) {
    const std::size_t end = std::min(input.find('\0', at), size);
    if (end > at) {
      const Target& t = targets[static_cast<unsigned char>(input[at]) % targets.size()];
      entries[{t.message->set, t.message->number}] = std::string(input.substr(at + 1, end - at - 1));
      chosen.push_back(&t);
    }
    at = end + 1;
  }
  folder->put(kCatalogName, catalogImage(entries));
  reopenCatalog();
  for (const Target* t : chosen) {
    const MessageDef& m = *t->message;
    const char* used = catalogText(m);
    if (used != m.text && entries.at({m.set, m.number}) != used) std::abort();
    if (argumentTypes(used) != t->types) std::abort();
    report(m, t->signature);
  }
  return 0;
}
