// morvek-query's commands of the system-wide samplers: dpurr (24), ecapp
// (26) and partmetrics (33), printed as tables or as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "client/ombrix_client.h"

namespace ombrix::query {

// Runs the sampler command `name` and prints its answer as a table, or
// appends it to `results` as JSON. Returns 0 when done, 1 after a failure
// (error says what), -1 when `name` is no sampler command.
int runSamplerCommand(client::Connection& c, const std::string& name, bool json, nlohmann::json& results,
                      std::string& error);

// The usage lines of the sampler commands.
extern const char* const kSamplerCommandUsage;

}  // namespace ombrix::query
