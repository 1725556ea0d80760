// morvek-query's record commands: info (20), sysinfo (22), hpmc (23), dpurr
// (24), buz (25), ecapp (26), hvmem (30), virtprocinfo (31), partmetrics
// (33), lparstat (202), tcount (203), entstat (204), iostat (205) and vmstat
// (206), printed as tables or as JSON from the records' field descriptions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/ombrix_client.h"

namespace ombrix::query {

// How the tables of entries are shown: sorted by a column, busiest first,
// and cut after a number of rows.
struct TableView {
  std::string sortKey;  // a column's JSON key; empty: the table's own busiest column with top, else the agent's order
  std::size_t top = 0;  // 0: every row
};

// True when name is one of these commands.
bool isRecordCommand(const std::string& name);

// Asks for the record of command `name`, one of these (command 20 with the
// client's type), then prints its table or appends its JSON result to
// results; rc is the agent's answer. Returns 0, or the failing code with
// error set.
int runRecordCommand(client::Connection& c, const std::string& name, std::uint32_t clientType, bool asJson,
                     const TableView& view, std::int32_t& rc, nlohmann::json& results, std::string& error);

// lparlist (command 29): a table, which never shows the login keys, or
// JSON, whose entries carry their keys only with showKeys.
int runLparList(client::Connection& c, bool asJson, bool showKeys, nlohmann::json& results, std::string& error);

}  // namespace ombrix::query
