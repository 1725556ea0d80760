// morvek-query's commands for the system-wide configuration records:
// sysinfo (22), hvmem (30) and virtprocinfo (31), as tables or JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/ombrix_client.h"

namespace ombrix::client {

// True when name is one of these commands.
bool isSystemCommand(const std::string& name);

// Runs one of them: prints its table, or appends its JSON result to
// results. Returns 0, or the failing code with error set.
int runSystemCommand(Connection& c, const std::string& name, bool json, nlohmann::json& results, std::string& error);

}  // namespace ombrix::client
