// The agent's configuration file: one keyword statement per line.
#pragma once

#include <string>
#include <vector>

#include "common/message.h"

namespace ombrix {

// What reading a configuration file came to: no message when the file was
// taken, else the fatal message to report with the file's path and either
// the system error (error, an errno value) or, for "Error in configuration
// file", the line that failed (0 when a whole-file check failed; the
// statement's or the check's warning is already logged). where is the line
// of the code that found the failure.
struct ConfigStatus {
  const MessageDef* message = nullptr;
  int error = 0;
  int line = 0;
  unsigned where = 0;

  bool failed() const { return message != nullptr; }
};

// One problem that checking a configuration file found: the line (0 for a
// whole-file check), the message text, and whether it refuses the file
// (warnings such as KeyringPassword beside StashFile do not).
struct ConfigLineProblem {
  int line = 0;
  std::string text;
  bool refuses = true;
};

// Reads one configuration file into the settings. The statements before a
// failed one stay applied. Without `problems`, each problem is logged as a
// warning and the first refused statement ends the reading; with it, every
// problem of the file is collected there instead of logged, the reading goes
// on past refused statements, and the status names the first refused line.
ConfigStatus configRead(const char* path, std::vector<ConfigLineProblem>* problems = nullptr);

// configRead for the daemon: any failure is reported (after the statement's
// warning, "Error in configuration file") and ends the process with status 1.
void parseConfig(const char* path);

}  // namespace ombrix
