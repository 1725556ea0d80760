// morvek-query's record commands: info (20), sysinfo (22), hpmc (23), dpurr
// (24), buz (25), ecapp (26), hvmem (30), virtprocinfo (31), partmetrics
// (33), lparstat (202), tcount (203), entstat (204), iostat (205) and vmstat
// (206), printed as tables, JSON or CSV from the records' field
// descriptions.
//
// Tables fit 80 columns: a number too wide for its column is shown scaled
// ("12.3G"), a text cut ("longname+"), and every text from the network
// with its control characters escaped. A sample's time is the clock time
// of its timebase stamp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/ombrix_client.h"

namespace ombrix::query {

// How the tables of entries are shown: sorted by a column, busiest first,
// and cut after a number of rows.
struct TableView {
  std::string sortKey;  // a column's JSON key; empty: the table's own busiest column with top, else the agent's order
  std::size_t top = 0;  // 0: every row
};

enum class OutputFormat { kTable, kJson, kCsv };

struct OutputOptions {
  OutputFormat format = OutputFormat::kTable;
  TableView view;
  // Every row of a sample's table starts with the sample's time (--watch).
  bool rowTimes = false;
  // The agent's timebase on this host's clock; unknown: stamps stay ticks.
  client::TimebaseClock clock;
  // The agent's processor generation (command 20), 0 when not asked.
  std::uint8_t processor = 0;
};

// True when name is one of these commands.
bool isRecordCommand(const std::string& name);
// True when the command's record carries a timebase stamp, shown as a time.
bool hasSampleTime(const std::string& name);
// True when the command's rc -30 means "never" on this processor rather
// than "not yet": the bus sampler does not run on a Quenby processor.
bool neverSampled(const std::string& name, std::uint8_t processor);

// Asks for the record of command `name`, one of these (command 20 with the
// client's type), then prints it or appends its JSON result to results; rc
// is the agent's answer. Returns 0, or the failing code with error set.
int runRecordCommand(client::Connection& c, const std::string& name, std::uint32_t clientType,
                     const OutputOptions& options, std::int32_t& rc, nlohmann::json& results, std::string& error);

// Command 29: the partition list; with showKeys (JSON only) the login keys
// too.
int runLparList(client::Connection& c, const OutputOptions& options, bool showKeys, std::int32_t& rc,
                nlohmann::json& results, std::string& error);

// A text from the network as a terminal may show it: control characters,
// backslashes and bytes that are not UTF-8 become escapes ("\x1b", "\\").
std::string printable(std::string_view text);

// Local time of a clock second: "2026-12-17 08:15:02" (kDateTime),
// "08:15:02" (kTime), or ISO 8601 with milliseconds and the zone's offset,
// "2026-12-17T08:15:02.250+01:00" (kIso).
enum class TimeForm { kDateTime, kTime, kIso };
std::string localTime(double epochSeconds, TimeForm form);

// A number in at most width characters: as it is when it fits, else
// scaled by thousands with a suffix (k M G T P E); decimals: the places of
// a fraction.
std::string fittedNumber(double value, int decimals, std::size_t width);
// A text in at most width characters (code points), escaped, and cut with
// a final "+" when it is longer.
std::string fittedText(std::string_view text, std::size_t width);

}  // namespace ombrix::query
