/*
 * Turns the argument vector into settings in two passes with the configuration file between them:
 * argsConfigPath finds the file, configRead or parseConfig applies it, and argsApplyOptions then
 * applies the options. Failures travel between these steps as ArgsStatus values. parseArgs ends
 * the process on one, while checkConfiguration prints it and returns an exit status. argsMode
 * looks ahead over the same arguments without changing a setting.
 */
#include "agent/core/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <string>
#include <vector>

#include "agent/core/config_file.h"
#include "agent/core/keyword_lists.h"
#include "agent/core/settings.h"
#include "agent/core/trace.h"
#include "common/paths.h"
#include "common/pd_msg.h"

namespace ombrix {

namespace {

constexpr const char* kSource = "morvek";

// The default argument is evaluated at the call, so where becomes the caller's line. The texts are
// kept as bare pointers, here into argv, and have to outlive the status.
ArgsStatus argsFailure(const MessageDef& message, const char* first = nullptr, const char* second = nullptr,
                       std::source_location at = std::source_location::current()) {
  return ArgsStatus{&message, first, second, at.line(), false};
}

// A usage status carries no message, so it has to be handled before status.message is
// dereferenced.
[[noreturn]] void argsReport(const ArgsStatus& status) {
  if (status.usage) usage();
  Where at{kSource};
  at.line = status.where;
  if (status.second != nullptr) reportFatal(at, *status.message, status.first, status.second);
  if (status.first != nullptr) reportFatal(at, *status.message, status.first);
  reportFatal(at, *status.message);
}

// The options as -h lists them, one line each, within 80 columns.
struct OptionHelp {
  const char* option;
  // At most 57 characters: usage puts two spaces, a 20-column option field and one space in front.
  const char* help;
};
constexpr OptionHelp kOptionHelp[] = {
    {"-conf file", "read this configuration file, not the default one"},
    {"-t", "check the configuration file and the options, report each"},
    {"", "problem with its line, and exit: 0 valid, 1 not"},
    {"-d, -D", "trace the agent's own areas (as -debug morvek)"},
    {"-dd, -D2, -ddd, -D3", "trace the device requests (as -debug kernel)"},
    {"-debug list", "add trace areas: kernel, lparstat, gpci, client, base,"},
    {"", "ecapp, hpmc, dpurr, buz, vmstat, entstat, iostat, tcount,"},
    {"", "lparreg, hvmem, virtprocinfo, partmetrics, TOPO, 24X7, or"},
    {"", "the groups samplers, topology, lparthreads, morvek, none"},
    {"-v", "trace a line per client command"},
    {"-q", "no line per client command (the default)"},
    {"-dothreads list", "run only these samplers: ecapp, hpmc, dpurr, buz,"},
    {"", "partmetrics, vmstat, entstat, iostat, tcount, or none"},
    {"-nothreads list", "run every sampler but these"},
    {"-traceserver", "accepted; no effect"},
    {"-h", "show this help"},
    {"--version", "show the version and exit"},
};

// Skips the value of an option that takes one.
bool takesValue(const char* arg) {
  // Has to name the options whose value argsApplyOptions steps over. Otherwise argsMode would take
  // a value for an option, as with "-conf -t", where "-t" is the file name.
  for (const char* option : {"-conf", "-debug", "-dothreads", "-nothreads"}) {
    if (std::strcmp(arg, option) == 0) return true;
  }
  return false;
}

std::string argsText(const ArgsStatus& status) {
  if (status.second != nullptr) return messageText(*status.message, status.first, status.second);
  if (status.first != nullptr) return messageText(*status.message, status.first);
  return catalogText(*status.message);
}

}  // namespace

void usage() {
  std::fputs(kVersionLine, stderr);
  std::fputs(catalogText(msg::kUsage), stderr);
  std::fputc('\n', stderr);
  for (const auto& [option, help] : kOptionHelp) std::fprintf(stderr, "  %-20s %s\n", option, help);
  std::exit(1);
}

// The first of --version and -t decides, so "-t --version" is a check. Unknown options are passed
// over here and refused later by argsApplyOptions.
ArgsMode argsMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) return ArgsMode::kVersion;
    if (std::strcmp(argv[i], "-t") == 0) return ArgsMode::kCheck;
    if (takesValue(argv[i])) ++i;
  }
  return ArgsMode::kRun;
}

int checkConfiguration(int argc, char** argv) {
  // A check touches nothing of a running agent's: its reports go to
  // standard error, never to the message log.
  logToStdErr();
  std::string path;
  if (const ArgsStatus found = argsConfigPath(argc, argv, path); found.failed()) {
    std::fprintf(stderr, "%s\n", argsText(found).c_str());
    return 1;
  }
  std::vector<ConfigLineProblem> problems;
  const ConfigStatus status = configRead(path.c_str(), &problems);
  bool valid = !status.failed();
  // For kConfigError the collected problems already tell what is wrong. Other failures come from
  // opening or reading the file and carry an errno value.
  if (status.failed() && status.message != &msg::kConfigError) {
    std::fprintf(stderr, "%s\n", messageText(*status.message, path.c_str(), std::strerror(status.error)).c_str());
  }
  // Printed for a valid file too: a keyring password beside a stash file is listed here, yet
  // leaves the result at 0.
  for (const auto& problem : problems) {
    std::fprintf(stderr, "%s\n", messageText(msg::kConfigProblemAt, path.c_str(), problem.line, problem.text.c_str()).c_str());
  }
  // Runs even when the file was refused, so that one check reports the file's problems and the
  // first bad option.
  const ArgsStatus options = argsApplyOptions(argc, argv);
  if (options.usage) usage();
  if (options.failed()) {
    std::fprintf(stderr, "%s\n", argsText(options).c_str());
    valid = false;
  }
  if (!valid) return 1;
  std::printf("%s\n", messageText(msg::kConfigValid, path.c_str()).c_str());
  return 0;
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
      // argsConfigPath has already taken the value and refused a "-conf" without one, which is why
      // hasValue is not tested.
      ++i;
    } else if (is("-t")) {
      // Handled before anything starts (checkConfiguration).
    } else if (is("-d") || is("-D")) {
      // Replaces the mask, whereas -debug adds to it: areas from an earlier -debug are lost unless
      // this level includes them, and a later -debug keeps both.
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
      // The list is cut up inside argv, so "gpci,client" reads as "gpci" afterwards and a second
      // pass would miss the rest. unknown points into the same string and stays usable after the
      // return.
      if (processDebugList(argv[++i], unknown) != 0) return argsFailure(msg::kBadDebugValue, unknown);
    } else if (is("-q")) {
      argVerbose = 0;
    } else if (is("-v")) {
      argVerbose = 1;
    } else if (is("-traceserver")) {
      // Accepted for compatibility; it selects nothing.
    } else if (is("-dothreads") || is("-nothreads")) {
      if (!hasValue) return argsFailure(msg::kThreadListMissing, arg);
      // is still compares the option, because arg was captured before i moved on to the list. With
      // the default mask, "-nothreads vmstat" turns 0xFFFFFFFF into 0xFFFFFFBF, while "-dothreads
      // vmstat" leaves just 0x40.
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
  // Does not return for a refused file, so the options are applied only on top of an accepted one.
  parseConfig(confPath.c_str());
  if (const ArgsStatus applied = argsApplyOptions(argc, argv); applied.failed()) argsReport(applied);
}

}  // namespace ombrix
