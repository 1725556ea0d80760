// The checks every decoder makes of the entries of a record: an entry starts
// with its length word and, where its record has one, its type word. An
// entry whose words say otherwise is damaged, and so is its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrix::client {

// An entry of the given type whose length counts `extra` bytes of
// sub-entries after it.
template <typename Entry>
bool entryIs(const Entry* e, std::uint32_t type, std::size_t extra = 0) {
  return e != nullptr && e->length.load() == sizeof(Entry) + extra && e->type.load() == type;
}

// An entry of a record whose entries carry a length word alone.
template <typename Entry>
bool entryIs(const Entry* e) {
  return e != nullptr && e->length.load() == sizeof(Entry);
}

// A part inside an entry that starts with its own length and kind words.
template <typename Word>
bool partIs(const Word& length, const Word& kind, std::uint32_t expectedLength, std::uint32_t expectedKind) {
  return length.load() == expectedLength && kind.load() == expectedKind;
}

// -1, with "what index is damaged" as the error.
inline int damaged(const char* what, std::size_t index, std::string& error) {
  error = std::string(what) + " " + std::to_string(index) + " is damaged";
  return -1;
}

}  // namespace ombrix::client
