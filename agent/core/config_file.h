// The agent's configuration file: one keyword statement per line.
#pragma once

namespace ombrix {

// Reads one configuration file into the settings. Any error is reported
// (the statement's warning, then "Error in configuration file") and ends
// the process with status 1.
void parseConfig(const char* path);

}  // namespace ombrix
