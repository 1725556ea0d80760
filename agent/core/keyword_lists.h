// The comma-separated keyword lists of the command line: trace areas
// (-debug) and sampling threads (-dothreads, -nothreads).
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrix {

struct MaskKeyword {
  std::string_view name;
  std::uint32_t mask;
};

// Single trace areas and the group keywords that stand for fixed masks.
inline constexpr MaskKeyword kTraceKeywords[] = {
    {"kernel", 0x1},        {"lparstat", 0x2},       {"gpci", 0x4},          {"client", 0x8},
    {"ecapp", 0x10},        {"hpmc", 0x20},          {"dpurr", 0x40},        {"buz", 0x80},
    {"vmstat", 0x100},      {"entstat", 0x200},      {"iostat", 0x400},      {"tcount", 0x800},
    {"lparreg", 0x1000},    {"base", 0x2000},        {"hvmem", 0x4000},      {"virtprocinfo", 0x8000},
    {"partmetrics", 0x10000}, {"TOPO", 0x20000},     {"24X7", 0x40000},      {"lparthreads", 0xF02},
    {"cecthreads", 0x1},    {"topology", 0x2C000},   {"libraries", 0x1},     {"samplers", 0x10FF0},
    {"morvek", 0x53FFC},    {"server", 0x1},         {"none", 0},
};

inline constexpr MaskKeyword kThreadKeywords[] = {
    {"ecapp", 0x1},   {"hpmc", 0x2},    {"dpurr", 0x4},    {"buz", 0x8},    {"partmetrics", 0x10},
    {"vmstat", 0x40}, {"entstat", 0x80}, {"iostat", 0x100}, {"tcount", 0x200}, {"none", 0},
};

// ORs the masks of a trace keyword list into argDebug. The list is split in
// place. An unknown or empty piece is fatal.
void processDebugList(char* list);

// Applies a thread keyword list: enable 1 replaces the thread mask with the
// named bits, enable 0 toggles them. An unknown piece is fatal.
void processThreadList(char* list, int enable);

}  // namespace ombrix
