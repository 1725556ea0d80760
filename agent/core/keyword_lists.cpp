#include "agent/core/keyword_lists.h"

#include <cstring>
#include <optional>
#include <span>

#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";

std::optional<std::uint32_t> lookup(std::span<const MaskKeyword> table, std::string_view piece) {
  for (const auto& k : table) {
    if (k.name == piece) return k.mask;
  }
  return std::nullopt;
}

// Splits list at commas in place and calls visit for each piece: a comma
// ends the current piece, and so does the list's last character. An empty
// list has no piece; an empty piece (",gpci", "gpci,,client") is refused
// like any other unknown one.
template <typename Visit>
void forEachPiece(char* list, Visit visit) {
  const std::size_t length = std::strlen(list);
  char* piece = list;
  for (std::size_t i = 0; i < length; ++i) {
    if (list[i] == ',') {
      list[i] = '\0';
      visit(piece);
      piece = list + i + 1;
    } else if (i + 1 == length) {
      visit(piece);
    }
  }
}

}  // namespace

void processDebugList(char* list) {
  forEachPiece(list, [](char* piece) {
    traceIf(kTraceBase, "debug- processDebugList- Found string [%s]\n", piece);
    const auto mask = lookup(kTraceKeywords, piece);
    if (!mask) reportFatal(Where{kSource}, msg::kBadDebugValue, piece);
    argDebug |= *mask;
  });
}

void processThreadList(char* list, int enable) {
  const char* option = enable ? "-dothreads" : "-nothreads";
  std::uint32_t collected = 0;
  forEachPiece(list, [&](char* piece) {
    traceIf(kTraceBase, "debug- processThreadList- Found mask string [%s]\n", piece);
    const auto mask = lookup(kThreadKeywords, piece);
    if (!mask) reportFatal(Where{kSource}, msg::kBadThreadValue, option, piece);
    collected |= *mask;
  });
  if (enable) {
    argThreadListMask = collected;
  } else {
    argThreadListMask ^= collected;
  }
}

}  // namespace ombrix
