// Each record's fields, described once: a constexpr tuple per host struct
// says where every field lies on the wire and in the host struct, its JSON
// key and its table column. The decoders load the fields from it and
// morvek-query prints its tables and JSON from it; adding a field to a
// record is one line in its tuple.
#pragma once

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ombrix::client {

enum class Format { kDecimal, kHex };

// A value of the wire record, kept in the host struct.
template <typename Host, typename T, typename Wire, typename W>
struct Field {
  const char* key;      // JSON key, "a/b" for b in the object a; nullptr: the table's only
  const char* heading;  // table column or row label; nullptr: JSON only
  int width;            // table column width; negative: left-aligned
  T Host::*host;
  W Wire::*wire;
  Format format = Format::kDecimal;
};

// A value worked out from the host struct: a name, a count, a text.
template <typename Fn>
struct Computed {
  const char* key;
  const char* heading;
  int width;
  Fn value;  // (const Host&) -> number or text
};

// Entries of their own fields: an array in the JSON; the record's table
// printer lays them out.
template <typename Host, typename Entry, typename Fields>
struct List {
  const char* key;
  std::vector<Entry> Host::*entries;
  const Fields* fields;
};

// Guides for compilers without deduction from aggregate initialisers.
template <typename Host, typename T, typename Wire, typename W>
Field(const char*, const char*, int, T Host::*, W Wire::*) -> Field<Host, T, Wire, W>;
template <typename Host, typename T, typename Wire, typename W>
Field(const char*, const char*, int, T Host::*, W Wire::*, Format) -> Field<Host, T, Wire, W>;
template <typename Fn>
Computed(const char*, const char*, int, Fn) -> Computed<Fn>;
template <typename Host, typename Entry, typename Fields>
List(const char*, std::vector<Entry> Host::*, const Fields*) -> List<Host, Entry, Fields>;

// Blanks in the table before the next column.
struct Gap {
  int width;
};

// The column (by its JSON key) that puts the busiest entries first: the
// table's order for --top without --sort.
struct SortKey {
  const char* key;
};

namespace detail {

template <typename T, typename W>
void load(T& to, const W& from) {
  if constexpr (std::is_array_v<W>) {
    to.assign(from, strnlen(from, sizeof from));  // NUL-terminated text, or the whole field
  } else if constexpr (std::is_arithmetic_v<W>) {
    to = from;
  } else {
    to = from.load();
  }
}

template <typename Element, typename Wire, typename Host>
void decodeField(const Element&, const Wire&, Host&) {}

template <typename H, typename T, typename Wire, typename W, typename Host>
void decodeField(const Field<H, T, Wire, W>& f, const Wire& wire, Host& host) {
  load(host.*f.host, wire.*f.wire);
}

}  // namespace detail

// Loads into host every field of `fields` that lies in a Wire.
template <typename Fields, typename Wire, typename Host>
void decodeFields(const Fields& fields, const Wire& wire, Host& host) {
  std::apply([&](const auto&... f) { (detail::decodeField(f, wire, host), ...); }, fields);
}

}  // namespace ombrix::client
