// morvek-query's record commands: info (20), sysinfo (22), dpurr (24),
// ecapp (26), hvmem (30), virtprocinfo (31), partmetrics (33), lparstat
// (202), tcount (203), entstat (204), iostat (205) and vmstat (206),
// printed as tables or as JSON from the records' field descriptions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/ombrix_client.h"

namespace ombrix::query {

// True when name is one of these commands.
bool isRecordCommand(const std::string& name);

// Asks for the record of command `name`, one of these (command 20 with the
// client's type), then prints its table or appends its JSON result to
// results. Returns 0, or the failing code with error set.
int runRecordCommand(client::Connection& c, const std::string& name, std::uint32_t clientType, bool asJson,
                     nlohmann::json& results, std::string& error);

}  // namespace ombrix::query
