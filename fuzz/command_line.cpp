// The agent's command line, cut into arguments at NUL bytes, through both
// passes: the file comes from the first "-conf", the trace and thread masks
// keep to their keywords' bits, and a refused option or piece is no keyword.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/command_line.h"
#include "agent/core/keyword_lists.h"
#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "common/messages.h"
#include "common/paths.h"
#include "fuzz/settings_fuzz.h"

namespace {

using namespace ombrix;
using ombrix::fuzz::check;

constexpr std::uint32_t bitsOf(std::span<const MaskKeyword> table) {
  std::uint32_t bits = 0;
  for (const auto& k : table) bits |= k.mask;
  return bits;
}

constexpr std::uint32_t kTraceBits = bitsOf(kTraceKeywords) | kTraceAgentLevel | kTraceKernel;
constexpr std::uint32_t kThreadBits = bitsOf(kThreadKeywords);

bool keyword(std::span<const MaskKeyword> table, const char* piece) {
  for (const auto& k : table) {
    if (k.name == piece) return true;
  }
  return false;
}

bool option(const char* arg) {
  for (const char* known : {"-h", "-conf", "-d", "-D", "-dd", "-D2", "-ddd", "-D3", "-debug", "-q", "-v",
                            "-traceserver", "-dothreads", "-nothreads"}) {
    if (std::strcmp(arg, known) == 0) return true;
  }
  return false;
}

void checkConfigPath(int argc, char** argv) {
  std::string path;
  const ArgsStatus found = argsConfigPath(argc, argv, path);
  int conf = 1;
  while (conf < argc && std::strcmp(argv[conf], "-conf") != 0) ++conf;
  if (found.failed()) {
    check(found.message == &msg::kConfFileNameMissing && conf == argc - 1);
  } else if (conf < argc) {
    check(path == argv[conf + 1]);
  } else {
    check(path == resolvePath(kConfigPath));
  }
}

void checkOptions(int argc, char** argv) {
  resetSettings();
  const ArgsStatus applied = argsApplyOptions(argc, argv);
  check((argDebug & ~kTraceBits) == 0);
  // Only -dothreads and -nothreads change the mask, and only in the bits
  // their keywords name: the other bits are all still set or all cleared.
  const std::uint32_t outside = argThreadListMask & ~kThreadBits;
  check(outside == 0 || outside == ~kThreadBits);
  check(argVerbose == 0 || argVerbose == 1);
  if (!applied.failed()) return;
  if (applied.usage) return;
  if (applied.message == &msg::kBadDebugValue) {
    check(!keyword(kTraceKeywords, applied.first));
  } else if (applied.message == &msg::kBadThreadValue) {
    check(!keyword(kThreadKeywords, applied.second));
  } else if (applied.message == &msg::kBadOption) {
    check(!option(applied.first));
  } else if (applied.message == &msg::kDebugListMissing) {
    check(std::strcmp(argv[argc - 1], "-debug") == 0);
  } else {
    check(applied.message == &msg::kThreadListMissing && applied.first == argv[argc - 1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ombrix::fuzz::quietAgentReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  ombrix::fuzz::Arguments args({"morvek"}, std::string_view(reinterpret_cast<const char*>(data), size));
  checkConfigPath(args.argc(), args.argv());
  checkOptions(args.argc(), args.argv());
  return 0;
}
