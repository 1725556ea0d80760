// The agent's command line.
#pragma once

namespace ombrix {

inline constexpr const char* kVersionLine = "Ombrix 1.1.2 SP3\n";

// Reads the command line and, through parseConfig, the configuration file.
// Returns only when both are valid; every error ends the process.
void parseArgs(int argc, char** argv);

// Prints the usage text to standard error and exits with status 1.
[[noreturn]] void usage();

}  // namespace ombrix
