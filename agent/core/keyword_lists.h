// The comma-separated keyword lists of the command line: trace areas
// (-debug) and sampling threads (-dothreads, -nothreads).
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/core/settings.h"
#include "agent/core/trace.h"

namespace ombrix {

struct MaskKeyword {
  std::string_view name;
  std::uint32_t mask;
};

// Single trace areas and the group keywords that stand for fixed masks.
inline constexpr MaskKeyword kTraceKeywords[] = {
    {"kernel", kTraceKernel},
    {"lparstat", kTraceLparstat},
    {"gpci", kTraceGpci},
    {"client", kTraceClient},
    {"ecapp", kTraceEcapp},
    {"hpmc", kTraceHpmc},
    {"dpurr", kTraceDpurr},
    {"buz", kTraceBuz},
    {"vmstat", kTraceVmstat},
    {"entstat", kTraceEntstat},
    {"iostat", kTraceIostat},
    {"tcount", kTraceTcount},
    {"lparreg", kTraceLparreg},
    {"base", kTraceBase},
    {"hvmem", kTraceHvmem},
    {"virtprocinfo", kTraceVirtprocinfo},
    {"partmetrics", kTracePartmetrics},
    {"TOPO", kTraceTopo},
    {"24X7", kTrace24x7},
    {"lparthreads", kTraceLparstat | kTraceVmstat | kTraceEntstat | kTraceIostat | kTraceTcount},
    {"cecthreads", kTraceKernel},
    {"topology", kTraceHvmem | kTraceVirtprocinfo | kTraceTopo},
    {"libraries", kTraceKernel},
    {"samplers", kTraceEcapp | kTraceHpmc | kTraceDpurr | kTraceBuz | kTraceVmstat | kTraceEntstat | kTraceIostat |
                     kTraceTcount | kTracePartmetrics},
    {"morvek", kTraceAgentLevel},
    {"server", kTraceKernel},
    {"none", 0},
};

inline constexpr MaskKeyword kThreadKeywords[] = {
    {"ecapp", kThreadEcapp},     {"hpmc", kThreadHpmc},       {"dpurr", kThreadDpurr},
    {"buz", kThreadBuz},         {"partmetrics", kThreadPartmetrics}, {"vmstat", kThreadVmstat},
    {"entstat", kThreadEntstat}, {"iostat", kThreadIostat},   {"tcount", kThreadTcount},
    {"none", 0},
};

// ORs the masks of a trace keyword list into argDebug. The list is split in
// place. Returns 0, or 1 at the first unknown or empty piece, which unknown
// then points at (the pieces before it are applied).
int processDebugList(char* list, const char*& unknown);

// Applies a thread keyword list: enable 1 replaces the thread mask with the
// named bits, enable 0 toggles them. Returns 0, or 1 at the first unknown
// piece, which unknown then points at (the mask is left as it was).
int processThreadList(char* list, int enable, const char*& unknown);

}  // namespace ombrix
