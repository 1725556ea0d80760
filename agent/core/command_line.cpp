#include "agent/core/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <string>

#include "agent/core/config_file.h"
#include "agent/core/keyword_lists.h"
#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "common/paths.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";

ArgsStatus argsFailure(const MessageDef& message, const char* first = nullptr, const char* second = nullptr,
                       std::source_location at = std::source_location::current()) {
  return ArgsStatus{&message, first, second, at.line(), false};
}

[[noreturn]] void argsReport(const ArgsStatus& status) {
  if (status.usage) usage();
  Where at{kSource};
  at.line = status.where;
  if (status.second != nullptr) reportFatal(at, *status.message, status.first, status.second);
  if (status.first != nullptr) reportFatal(at, *status.message, status.first);
  reportFatal(at, *status.message);
}

}  // namespace

void usage() {
  std::fputs(kVersionLine, stderr);
  std::fputs(catalogText(msg::kUsage), stderr);
  std::exit(1);
}

ArgsStatus argsConfigPath(int argc, char** argv, std::string& path) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-conf") == 0) {
      if (i + 1 >= argc) return argsFailure(msg::kConfFileNameMissing);
      path = argv[i + 1];
      return {};
    }
  }
  path = resolvePath(kConfigPath);
  return {};
}

ArgsStatus argsApplyOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    traceIf(kTraceBase, "debug- morvek- i=[%d] arg=[%s]\n", i, arg);
    const auto is = [arg](const char* option) { return std::strcmp(arg, option) == 0; };
    const bool hasValue = i + 1 < argc;
    const char* unknown = nullptr;
    if (is("-h")) {
      ArgsStatus wanted;
      wanted.usage = true;
      return wanted;
    } else if (is("-conf")) {
      ++i;
    } else if (is("-d") || is("-D")) {
      argDebug = kTraceAgentLevel;
      traceIf(kTraceBase, "debug- %s\n", "morvek- Debug mode agent level");
    } else if (is("-dd") || is("-D2")) {
      argDebug = kTraceKernel;
      traceIf(kTraceBase, "debug- %s\n", "morvek- Debug mode agent + libraries");
    } else if (is("-ddd") || is("-D3")) {
      argDebug = kTraceKernel;
      traceIf(kTraceBase, "debug- %s\n", "morvek- Debug mode everything");
    } else if (is("-debug")) {
      if (!hasValue) return argsFailure(msg::kDebugListMissing);
      if (processDebugList(argv[++i], unknown) != 0) return argsFailure(msg::kBadDebugValue, unknown);
    } else if (is("-q")) {
      argVerbose = 0;
    } else if (is("-v")) {
      argVerbose = 1;
    } else if (is("-traceserver")) {
      // Accepted for compatibility; it selects nothing.
    } else if (is("-dothreads") || is("-nothreads")) {
      if (!hasValue) return argsFailure(msg::kThreadListMissing, arg);
      if (processThreadList(argv[++i], is("-dothreads") ? 1 : 0, unknown) != 0) {
        return argsFailure(msg::kBadThreadValue, arg, unknown);
      }
    } else {
      return argsFailure(msg::kBadOption, arg);
    }
  }
  return {};
}

void parseArgs(int argc, char** argv) {
  std::string confPath;
  if (const ArgsStatus found = argsConfigPath(argc, argv, confPath); found.failed()) argsReport(found);
  parseConfig(confPath.c_str());
  if (const ArgsStatus applied = argsApplyOptions(argc, argv); applied.failed()) argsReport(applied);
}

}  // namespace ombrix
