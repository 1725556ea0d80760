/*
 * Fetches the partition list from an agent, decodes it into host entries, and finds or words
 * single items of the result. A list is checked in full before out is reset, so a refused one
 * leaves the earlier entries as they were.
 */
#include "client/decode_registry.h"

#include <cstring>

namespace ombrix::client {

const char* loginMethodName(std::uint8_t authentication) {
  return authentication == kLparAuthSystem ? "key" : "password";
}

std::string keyHex(std::span<const unsigned char, kLparKeySize> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

int decodeLparList(std::span<const unsigned char> record, LparList& out, std::string& error) {
  if (record.size() < sizeof(S_LPARLIST_HEAD)) {
    error = "partition list of " + std::to_string(record.size()) + " bytes is shorter than its head";
    return -1;
  }
  const auto& list = *reinterpret_cast<const S_LPARLIST*>(record.data());
  const std::uint32_t nlpars = list.head.nlpars.load();
  // The slot bound keeps the span below within the entry array; the two length tests tie the count
  // to the bytes received.
  if (nlpars > kLparListSlots || list.head.length.load() != record.size() || record.size() != lparListLength(nlpars)) {
    error = "partition list length " + std::to_string(list.head.length.load()) + " does not match " +
            std::to_string(nlpars) + " entries";
    return -1;
  }
  out = LparList{};
  for (const S_LPARREG& e : std::span(list.entry, nlpars)) {
    LparEntry& entry = out.partitions.emplace_back();
    decodeFields(kLparEntryFields, e, entry);
    // kLparEntryFields leaves the key out, so it needs its own copy.
    std::memcpy(entry.key.data(), e.key, kLparKeySize);
  }
  return 0;
}

int queryLparList(Connection& c, std::int32_t& rc, LparList& out, std::string& error) {
  return queryRecord(c, kCmdSysLparList, rc, out, error, decodeLparList, sizeof(S_LPARLIST));
}

const LparEntry* findLpar(const LparList& list, std::uint32_t partitionId) {
  for (const LparEntry& e : list.partitions) {
    // The pointer leads into list.partitions and lasts only while that vector is unchanged. With
    // duplicate ids the first entry wins.
    if (e.partitionId == partitionId) return &e;
  }
  return nullptr;
}

}  // namespace ombrix::client
