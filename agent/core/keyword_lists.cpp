#include "agent/core/keyword_lists.h"

#include <cstring>
#include <optional>
#include <span>

#include "agent/core/settings.h"
#include "agent/core/trace.h"

namespace ombrix {

namespace {

std::optional<std::uint32_t> lookup(std::span<const MaskKeyword> table, std::string_view piece) {
  for (const auto& k : table) {
    if (k.name == piece) return k.mask;
  }
  return std::nullopt;
}

// Splits list at commas in place and calls visit for each piece: a comma
// ends the current piece, and so does the list's last character. An empty
// list has no piece; an empty piece (",gpci", "gpci,,client") is refused
// like any other unknown one. Stops at the first piece that visit refuses
// (returns false) and returns that piece; null when every piece was taken.
template <typename Visit>
const char* forEachPiece(char* list, Visit visit) {
  const std::size_t length = std::strlen(list);
  char* piece = list;
  for (std::size_t i = 0; i < length; ++i) {
    if (list[i] == ',') {
      list[i] = '\0';
      if (!visit(piece)) return piece;
      piece = list + i + 1;
    } else if (i + 1 == length) {
      if (!visit(piece)) return piece;
    }
  }
  return nullptr;
}

}  // namespace

int processDebugList(char* list, const char*& unknown) {
  unknown = forEachPiece(list, [](char* piece) {
    traceIf(kTraceBase, "debug- processDebugList- Found string [%s]\n", piece);
    const auto mask = lookup(kTraceKeywords, piece);
    if (!mask) return false;
    argDebug |= *mask;
    return true;
  });
  return unknown != nullptr ? 1 : 0;
}

int processThreadList(char* list, int enable, const char*& unknown) {
  std::uint32_t collected = 0;
  unknown = forEachPiece(list, [&](char* piece) {
    traceIf(kTraceBase, "debug- processThreadList- Found mask string [%s]\n", piece);
    const auto mask = lookup(kThreadKeywords, piece);
    if (!mask) return false;
    collected |= *mask;
    return true;
  });
  if (unknown != nullptr) return 1;
  if (enable) {
    argThreadListMask = collected;
  } else {
    argThreadListMask ^= collected;
  }
  return 0;
}

}  // namespace ombrix
