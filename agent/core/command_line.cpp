#include "agent/core/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

void usage() {
  std::fputs(kVersionLine, stderr);
  std::fputs(catalogText(msg::kUsage), stderr);
  std::exit(1);
}

void parseArgs(int argc, char** argv) {
  std::string confPath = resolvePath(kConfigPath);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-conf") == 0) {
      if (i + 1 >= argc) reportFatal(Where{kSource}, msg::kConfFileNameMissing);
      confPath = argv[i + 1];
      break;
    }
  }

  parseConfig(confPath.c_str());

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    traceIf(kTraceBase, "debug- morvek- i=[%d] arg=[%s]\n", i, arg);
    const auto is = [arg](const char* option) { return std::strcmp(arg, option) == 0; };
    const bool hasValue = i + 1 < argc;
    if (is("-h")) {
      usage();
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
      if (!hasValue) reportFatal(Where{kSource}, msg::kDebugListMissing);
      processDebugList(argv[++i]);
    } else if (is("-q")) {
      argVerbose = 0;
    } else if (is("-v")) {
      argVerbose = 1;
    } else if (is("-traceserver")) {
      // Accepted for compatibility; it selects nothing.
    } else if (is("-dothreads") || is("-nothreads")) {
      if (!hasValue) reportFatal(Where{kSource}, msg::kThreadListMissing, arg);
      processThreadList(argv[++i], is("-dothreads") ? 1 : 0);
    } else {
      reportFatal(Where{kSource}, msg::kBadOption, arg);
    }
  }
}

}  // namespace ombrix
