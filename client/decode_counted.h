// Decoding of counted sample records: a SampleHead with the entry count,
// the record's further fields, then its entry[] array of fixed entries,
// each checked by its leading words before it is read.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "client/decode_entries.h"
#include "client/record_fields.h"
#include "protocol/sampler_records.h"

namespace ombrix::client {

// Checks the head of a counted record: its length is the fixed part plus
// count entries, within the record's room.
inline int checkHead(std::span<const unsigned char> record, std::size_t fixed, std::size_t entrySize,
                     std::uint32_t capacity, std::uint32_t& count, std::string& error) {
  if (record.size() < fixed) {
    error = "record of " + std::to_string(record.size()) + " bytes is shorter than its head";
    return -1;
  }
  const auto& head = *reinterpret_cast<const SampleHead*>(record.data());
  count = head.count.load();
  if (count > capacity) {
    error = "record counts " + std::to_string(count) + " entries, more than " + std::to_string(capacity);
    return -1;
  }
  const std::size_t expected = fixed + count * entrySize;
  if (head.length.load() != record.size() || record.size() != expected) {
    error =
        "record length " + std::to_string(head.length.load()) + " does not match " + std::to_string(count) + " entries";
    return -1;
  }
  return 0;
}

// A sample record (Wire) is its head, the sample's further fields, then its
// counted entry[] array; intact(entry) tells whether an entry's length and
// type words are those of its kind.
template <typename Wire, typename Fields, typename EntryFields, typename Sample, typename Entry, typename Intact>
int decodeSample(std::span<const unsigned char> record, const Fields& fields, const EntryFields& entryFields,
                 Sample& out, std::vector<Entry> Sample::*entries, Intact intact, std::string& error) {
  using WireEntry = std::remove_extent_t<decltype(Wire::entry)>;
  std::uint32_t count = 0;
  if (const int code = checkHead(record, offsetof(Wire, entry), sizeof(WireEntry), std::extent_v<decltype(Wire::entry)>,
                                 count, error);
      code != 0) {
    return code;
  }
  const auto& r = *reinterpret_cast<const Wire*>(record.data());
  out = Sample{};
  decodeFields(fields, r.head, out);
  decodeFields(fields, r, out);
  for (const WireEntry& e : std::span(r.entry, count)) {
    if (!intact(e)) return damaged("entry", (out.*entries).size(), error);
    decodeFields(entryFields, e, (out.*entries).emplace_back());
  }
  return 0;
}

}  // namespace ombrix::client
