/*
 * Turns decoded agent records into ranked tables of text cells, one set for each pane. fetchPane
 * asks for a pane's records one after another through ask, which separates a broken connection
 * (returned at once) from an agent that has no sample or refuses (a note). The records that came
 * go to the table functions, which fill rows with RowBuilder and mostly finish with sortTable.
 * Each row holds its shown text and its ranking numbers side by side, so sorting never parses text
 * back. The column arrays here are shared by reference with the tables built on them.
 */
#include "client/top_model.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/printable.h"
#include "protocol/wire_records.h"

namespace ombrix::top {

namespace {

// The order of these entries is the order in which coresTable appends its cells. Nothing checks
// that the two agree, so a column added or moved here needs the same change there; this holds for
// the other column arrays and their builders too.
constexpr Column kCoreColumns[] = {
    {"core", 6, false}, {"busy%", 7, false},         {"ipc", 6, false},
    {"MHz", 6, false},  {"instructions", 13, false}, {"cycles", 13, false},
};
constexpr Column kDedicatedColumns[] = {{"core", 6, false}, {"busy%", 7, false}, {"cycles", 13, false}};
constexpr Column kPartitionColumns[] = {
    {"lpar", 5, false},       {"use/ent%", 9, false}, {"used%", 7, false},    {"ent%", 7, false},
    {"capped%", 8, false},    {"uncap%", 7, false},   {"donated%", 9, false}, {"idle%", 7, false},
    {"cpu-waits", 10, false}, {"home%", 6, false},    {"remote%", 8, false},
};
constexpr Column kChipColumns[] = {
    {"chip", 5, false},  {"max%", 5, false},   {"A", 4, false},      {"B", 4, false},   {"C", 4, false},
    {"W", 4, false},     {"X", 4, false},      {"Y", 4, false},      {"Z", 4, false},   {"gxin0", 6, false},
    {"gxin1", 6, false}, {"gxout0", 7, false}, {"gxout1", 7, false}, {"MC0", 5, false}, {"MC1", 5, false},
};
// Only the first column is text, so it alone ranks A to Z. The negative width of 20 left-aligns
// the name.
constexpr Column kProcessorColumns[] = {
    {"partition", -20, true}, {"lpar", 5, false},   {"ent procs", 10, false}, {"ent%", 7, false},
    {"capped%", 8, false},    {"uncap%", 7, false}, {"donated%", 9, false},   {"idle%", 7, false},
};
constexpr Column kDiskColumns[] = {{"disk", -20, true}, {"KB/s", 12, false}};
constexpr Column kInterfaceColumns[] = {
    {"interface", -20, true}, {"bytes sent", 14, false}, {"bytes received", 15, false}};
constexpr Column kGroupColumns[] = {
    {"group", -24, true}, {"counters", 9, false}, {"first count", 14, false}, {"total", 14, false}};

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A count in at most six characters: 999999, then 1.23M, 12.3G, ...
std::string count(double value) {
  // Smaller values are shown in full. From a million up, the first division leaves at least 1000,
  // so the loop runs at least once and a bare K is not shown: 1234567 becomes 1234.567, then
  // 1.234567, and prints as 1.23M.
  if (value < 1e6) return fixed(value, 0);
  static constexpr const char* kUnits[] = {"K", "M", "G", "T", "P", "E"};
  std::size_t unit = 0;
  value /= 1e3;
  // The second condition stops at the last unit, so a huge value keeps more digits instead of
  // indexing past the array.
  while (value >= 1e3 && unit + 1 < std::size(kUnits)) {
    value /= 1e3;
    ++unit;
  }
  // Fewer decimals as the number grows keep the width steady: 1.23M, 12.3M, 123M.
  return fixed(value, value < 10 ? 2 : value < 100 ? 1 : 0) + kUnits[unit];
}

// Builds a row cell by cell: numbers keep their value for the ranking.
struct RowBuilder {
  // Each call below appends to both cells and values, so index i means the same column in both.
  // Calls chain in column order, and the finished row is taken from this member.
  Row row;
  RowBuilder& number(double value, const std::string& shown) {
    row.cells.push_back(shown);
    row.values.push_back(value);
    return *this;
  }
  RowBuilder& percent(double value) { return number(value, fixed(value, 1)); }
  RowBuilder& whole(double value) { return number(value, count(value)); }
  RowBuilder& text(std::string_view value) {
    row.cells.push_back(printableText(value));
    // A placeholder that keeps values in step with cells; sortTable ranks a text column by its
    // cell and does not read this.
    row.values.push_back(0);
    return *this;
  }
  // With numbers ranked largest first, -1 puts a missing figure below a real 0 while the cell
  // stays empty.
  RowBuilder& blank() { return number(-1, ""); }
};

// The table keeps only a view of columns, so the array passed in must outlive it; the constexpr
// arrays at namespace scope do.
Table table(const char* title, std::span<const Column> columns, std::size_t sortColumn) {
  Table t;
  t.title = title;
  t.columns = columns;
  t.sortColumn = sortColumn;
  return t;
}

// A zero whole gives 0 rather than an infinity or NaN, and a NaN would break the ordering that
// sortTable needs.
double share(double part, double whole) { return whole != 0 ? 100.0 * part / whole : 0.0; }

}  // namespace

// The switch has no default, so a compiler can warn when a new pane is left out. The empty string
// is returned only for a value outside the enum.
const char* paneName(Pane pane) {
  switch (pane) {
    case Pane::kCores:
      return "cores";
    case Pane::kPartitions:
      return "partitions";
    case Pane::kChips:
      return "chips";
    case Pane::kPartition:
      return "partition";
  }
  return "";
}

void sortTable(Table& table, std::size_t column) {
  if (column >= table.columns.size()) return;
  // Text columns compare the escaped cells byte by byte, so capitals come before small letters.
  // Number columns compare values, because as text "9" would rank above "10".
  const bool text = table.columns[column].text;
  std::stable_sort(table.rows.begin(), table.rows.end(), [&](const Row& a, const Row& b) {
    return text ? a.cells[column] < b.cells[column] : a.values[column] > b.values[column];
  });
  // Recorded so that the screen can name the column in the title and step on from it.
  table.sortColumn = column;
}

// Ranked by column 1, the busy percentage. The instructions and cycles are shortened for display
// but rank by their full value.
Table coresTable(const client::HpmcSample& sample) {
  Table t = table("Busiest cores (command 23)", kCoreColumns, 1);
  for (const auto& c : sample.cores) {
    t.rows.push_back(RowBuilder{}
                         .number(c.coreid, std::to_string(c.coreid))
                         .percent(client::hpmcBusyPercent(c))
                         .number(client::hpmcIpc(c), fixed(client::hpmcIpc(c), 2))
                         .number(c.freq, std::to_string(c.freq))
                         .whole(static_cast<double>(c.instr))
                         .whole(static_cast<double>(c.cycles))
                         .row);
  }
  sortTable(t, t.sortColumn);
  return t;
}

Table dedicatedCoresTable(const client::DpurrSample& sample) {
  Table t = table("Busiest cores by dedicated cycles (command 24)", kDedicatedColumns, 1);
  for (const auto& c : sample.cores) {
    // The share of the elapsed timebase that the core's partition ran.
    t.rows.push_back(RowBuilder{}
                         .number(c.coreId, std::to_string(c.coreId))
                         .percent(share(static_cast<double>(c.cycles), static_cast<double>(sample.tbdelta)))
                         .whole(static_cast<double>(c.cycles))
                         .row);
  }
  sortTable(t, t.sortColumn);
  return t;
}

// The rows come from ecapp alone; a partition that only metrics lists gets none. Use is capped
// plus uncapped time against the entitlement: entitled 20, capped 15 and uncapped 10 give used
// 25.0 and use/ent 125.0. An entitlement of 0 shows 0.0.
Table partitionsTable(const client::EcappSample& ecapp, const client::PartMetricsSample& metrics) {
  Table t = table("Partitions by entitlement use (commands 26 and 33)", kPartitionColumns, 1);
  std::map<std::uint32_t, const client::PartMetricsPartition*> byId;
  // The map points into metrics, which outlives it here. emplace keeps the first record if an id
  // appears twice.
  for (const auto& m : metrics.partitions) byId.emplace(m.partitionId, &m);
  for (const auto& p : ecapp.partitions) {
    const double used = static_cast<double>(p.capped) + static_cast<double>(p.uncapped);
    RowBuilder r;
    r.number(p.partitionId, std::to_string(p.partitionId))
        .percent(share(used, p.entitled))
        .percent(used)
        .percent(p.entitled)
        .percent(p.capped)
        .percent(p.uncapped)
        .percent(p.donated)
        .percent(p.idle);
    if (const auto m = byId.find(p.partitionId); m != byId.end()) {
      r.whole(static_cast<double>(m->second->numWaitPhysProc))
          .percent(client::dispatchPercent(*m->second, m->second->homeProc))
          .percent(client::dispatchPercent(*m->second, m->second->remote));
    } else {
      // Three blanks for the three columns from command 33, so the row still has a cell for every
      // heading.
      r.blank().blank().blank();
    }
    t.rows.push_back(std::move(r.row));
  }
  sortTable(t, t.sortColumn);
  return t;
}

Table chipsTable(const client::BuzSample& sample) {
  Table t = table("Chips: fabric links, GX and memory controllers, % busy (command 25)", kChipColumns, 1);
  for (const auto& c : sample.chips) {
    // The highest of the thirteen figures ranks the chip, so one saturated link lifts it above a
    // chip that is evenly but moderately busy.
    const unsigned busiest = std::max({c.linkA, c.linkB, c.linkC, c.linkW, c.linkX, c.linkY, c.linkZ, c.gxIn0, c.gxIn1,
                                       c.gxOut0, c.gxOut1, c.mc0, c.mc1});
    RowBuilder r;
    r.number(c.chipId, std::to_string(c.chipId)).number(busiest, std::to_string(busiest));
    // This list must follow the headings from A to MC1 in kChipColumns.
    for (const unsigned v : {c.linkA, c.linkB, c.linkC, c.linkW, c.linkX, c.linkY, c.linkZ, c.gxIn0, c.gxIn1, c.gxOut0,
                             c.gxOut1, c.mc0, c.mc1}) {
      r.number(v, std::to_string(v));
    }
    t.rows.push_back(std::move(r.row));
  }
  sortTable(t, t.sortColumn);
  return t;
}

// entCap is divided by 100 to give processors, so 250 shows as 2.50. There is one row and so no
// sorting; sortColumn still names ent% for the title.
Table processorTimeTable(const client::LparStat& lpar, const client::VmStat& vmstat) {
  Table t = table("Processor time of the partition (commands 202 and 206)", kProcessorColumns, 3);
  t.rows.push_back(RowBuilder{}
                       .text(lpar.partName)
                       .number(lpar.partNum, std::to_string(lpar.partNum))
                       .number(lpar.entCap / 100.0, fixed(lpar.entCap / 100.0, 2))
                       .percent(vmstat.entitled)
                       .percent(vmstat.capped)
                       .percent(vmstat.uncapped)
                       .percent(vmstat.donated)
                       .percent(vmstat.idle)
                       .row);
  return t;
}

Table disksTable(const client::IostatSample& sample) {
  Table t = table("Disks (command 205)", kDiskColumns, 1);
  for (const auto& d : sample.disks) t.rows.push_back(RowBuilder{}.text(d.name).number(d.kbps, fixed(d.kbps, 1)).row);
  sortTable(t, t.sortColumn);
  return t;
}

Table interfacesTable(const client::EntstatSample& sample) {
  Table t = table("Interfaces (command 204)", kInterfaceColumns, 1);
  for (const auto& i : sample.interfaces) {
    t.rows.push_back(
        RowBuilder{}.text(i.name).whole(static_cast<double>(i.sent)).whole(static_cast<double>(i.received)).row);
  }
  sortTable(t, t.sortColumn);
  return t;
}

Table counterGroupsTable(const client::TcountSample& sample) {
  Table t = table("Counter groups (command 203)", kGroupColumns, 3);
  for (const auto& g : sample.groups) {
    // The sum is kept as a double, so very large totals may lose their lowest digits but do not
    // wrap around.
    double total = 0;
    for (const auto& c : g.counters) total += static_cast<double>(c.count);
    // front() on an empty group would be undefined, so a group without counters shows 0.
    const double first = g.counters.empty() ? 0.0 : static_cast<double>(g.counters.front().count);
    t.rows.push_back(RowBuilder{}
                         .text(g.name)
                         .number(static_cast<double>(g.counters.size()), std::to_string(g.counters.size()))
                         .whole(first)
                         .whole(total)
                         .row);
  }
  sortTable(t, t.sortColumn);
  return t;
}

namespace {

// One record of a pane: a note instead of its table when the agent has
// none to give.
template <typename Record>
int ask(client::Connection& c, std::uint32_t command, PaneData& out, Record& record, bool& got, std::string& error,
        int (*query)(client::Connection&, std::int32_t&, Record&, std::string&)) {
  // Two results are kept apart: the returned code tells whether the exchange worked, rc what the
  // agent answered. Only a non-zero code makes the caller stop; a refusal sets got to false, adds
  // a note and returns 0, so the pane's other records are still asked for.
  std::int32_t rc = 0;
  if (const int code = query(c, rc, record, error); code != 0) return code;
  got = rc == kRcOk;
  if (rc == kRcNoDataYet) {
    out.notes.push_back("command " + std::to_string(command) + ": no sample yet");
  } else if (rc != kRcOk) {
    out.notes.push_back("command " + std::to_string(command) + ": refused (rc " + std::to_string(rc) + ")");
  }
  return 0;
}

}  // namespace

int fetchPane(client::Connection& c, Pane pane, bool dedicated, PaneData& out, std::string& error) {
  // Clears the last fetch first. After a failure, out may therefore hold notes but no tables,
  // since a pane's tables are built only once its queries are through.
  out = PaneData{};
  bool got = false;
  switch (pane) {
    case Pane::kCores:
      if (dedicated) {
        client::DpurrSample sample;
        if (const int code = ask(c, kCmdSysDpurr, out, sample, got, error, client::queryDpurr); code != 0) return code;
        if (got) out.tables.push_back(dedicatedCoresTable(sample));
      } else {
        client::HpmcSample sample;
        if (const int code = ask(c, kCmdSysHpmc0, out, sample, got, error, client::queryHpmc); code != 0) return code;
        if (got) out.tables.push_back(coresTable(sample));
      }
      return 0;
    case Pane::kPartitions: {
      client::EcappSample ecapp;
      client::PartMetricsSample metrics;
      bool gotMetrics = false;
      if (const int code = ask(c, kCmdSysEcapp, out, ecapp, got, error, client::queryEcapp); code != 0) return code;
      if (const int code = ask(c, kCmdSysPartMetrics, out, metrics, gotMetrics, error, client::queryPartMetrics);
          code != 0) {
        return code;
      }
      // Only command 26 decides whether there is a table. If 33 has no sample, its note is added
      // and partitions not found in metrics show blank cells.
      if (got) out.tables.push_back(partitionsTable(ecapp, metrics));
      return 0;
    }
    case Pane::kChips: {
      client::BuzSample sample;
      if (const int code = ask(c, kCmdSysBuz, out, sample, got, error, client::queryBuz); code != 0) return code;
      if (got) out.tables.push_back(chipsTable(sample));
      return 0;
    }
    case Pane::kPartition: {
      client::LparStat lpar;
      client::VmStat vmstat;
      client::IostatSample disks;
      client::EntstatSample interfaces;
      client::TcountSample groups;
      bool gotLpar = false, gotVmstat = false, gotDisks = false, gotInterfaces = false, gotGroups = false;
      int code = ask(c, kCmdPartLparStat, out, lpar, gotLpar, error, client::queryLparStat);
      // Each query runs only if those before it got through, so the first broken exchange ends the
      // chain and its code and error are the ones reported.
      if (code == 0) code = ask(c, kCmdPartVmstat, out, vmstat, gotVmstat, error, client::queryVmStat);
      if (code == 0) code = ask(c, kCmdPartIostat, out, disks, gotDisks, error, client::queryIostat);
      if (code == 0) code = ask(c, kCmdPartEntstat, out, interfaces, gotInterfaces, error, client::queryEntstat);
      if (code == 0) code = ask(c, kCmdPartTcount, out, groups, gotGroups, error, client::queryTcount);
      if (code != 0) return code;
      // This table mixes fields of both records, so it needs both.
      if (gotLpar && gotVmstat) out.tables.push_back(processorTimeTable(lpar, vmstat));
      if (gotDisks) {
        // Taken before the push, so it is the index the disks table is about to get: 1 after the
        // processor table, 0 without it. With no disks it stays 0, and the sort keys act on
        // whichever table comes first.
        out.ranked = out.tables.size();
        out.tables.push_back(disksTable(disks));
      }
      if (gotInterfaces) out.tables.push_back(interfacesTable(interfaces));
      if (gotGroups) out.tables.push_back(counterGroupsTable(groups));
      return 0;
    }
  }
  return 0;
}

}  // namespace ombrix::top
