// The agent's command line.
#pragma once

#include <string>

#include "common/message.h"

namespace ombrix {

inline constexpr const char* kVersionLine = "Ombrix 1.1.2 SP3\n";

// What a pass over the command line came to: taken when it wants neither
// the usage text (-h) nor a fatal message; the message's arguments are
// first and second (null where it has fewer), and where is the line of the
// code that found the failure.
struct ArgsStatus {
  const MessageDef* message = nullptr;
  const char* first = nullptr;
  const char* second = nullptr;
  unsigned where = 0;
  bool usage = false;

  bool failed() const { return usage || message != nullptr; }
};

// What the command line asks for before anything starts: the agent's run,
// a check of the configuration file (-t), or the version (--version).
enum class ArgsMode { kRun, kCheck, kVersion };
ArgsMode argsMode(int argc, char** argv);

// -t: reads the configuration file and the options without starting
// anything, writes each problem with its line to standard error, and
// returns the exit status: 0 when both are valid, 1 otherwise.
int checkConfiguration(int argc, char** argv);

// The first pass: the configuration file's path, the argument after the
// first "-conf", else the default path.
ArgsStatus argsConfigPath(int argc, char** argv, std::string& path);

// The second pass, after the configuration file: applies the options in
// their order and stops at -h or at the first bad one. Keyword lists are
// split in place.
ArgsStatus argsApplyOptions(int argc, char** argv);

// Reads the command line and, through parseConfig, the configuration file.
// Returns only when both are valid; every error ends the process.
void parseArgs(int argc, char** argv);

// Prints the usage text to standard error, the catalog's usage line and
// then one line per option, and exits with status 1.
[[noreturn]] void usage();

}  // namespace ombrix
