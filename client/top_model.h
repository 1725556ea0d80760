// morvek-top's figures: the panes' tables built from the decoded records,
// ranked by a column, and fetched from the agent each interval. Nothing
// here draws; the screen lays these tables out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/decode_partition.h"
#include "client/decode_samplers.h"
#include "client/ombrix_client.h"

namespace ombrix::top {

enum class Pane { kCores, kPartitions, kChips, kPartition };
inline constexpr int kPaneCount = 4;
// "cores", "partitions", "chips", "partition".
const char* paneName(Pane pane);

struct Column {
  const char* heading;
  int width;  // negative: left-aligned
  bool text;  // ranked A to Z; numbers rank largest first
};

struct Row {
  std::vector<std::string> cells;  // as shown, names escaped
  std::vector<double> values;      // what each number column ranks by
};

struct Table {
  const char* title = "";
  std::span<const Column> columns;
  std::vector<Row> rows;
  std::size_t sortColumn = 0;  // the column that puts the busiest first
};

// Orders the rows by a column (numbers largest first, texts A to Z), ties
// in the agent's order; a column the table does not have leaves it as it is.
void sortTable(Table& table, std::size_t column);

// The tables of each pane, from the decoded records.
Table coresTable(const client::HpmcSample& sample);
Table dedicatedCoresTable(const client::DpurrSample& sample);
// Partitions by their use of their entitlement; 33's figures joined by id
// (blank for a partition 33 does not list).
Table partitionsTable(const client::EcappSample& ecapp, const client::PartMetricsSample& metrics);
Table chipsTable(const client::BuzSample& sample);
Table processorTimeTable(const client::LparStat& lpar, const client::VmStat& vmstat);
Table disksTable(const client::IostatSample& sample);
Table interfacesTable(const client::EntstatSample& sample);
Table counterGroupsTable(const client::TcountSample& sample);

// What one fetch of a pane found: its tables (those whose record came), a
// note per record that did not ("no sample yet", a refusal), and the
// table that the sort keys rank.
struct PaneData {
  std::vector<Table> tables;
  std::vector<std::string> notes;
  std::size_t ranked = 0;
};

// Asks the agent for the pane's records (23 or, with dedicated, 24; 26 and
// 33; 25; 202 to 206) and builds its tables. Returns 0, or the code of a
// broken connection with error set.
int fetchPane(client::Connection& c, Pane pane, bool dedicated, PaneData& out, std::string& error);

}  // namespace ombrix::top
