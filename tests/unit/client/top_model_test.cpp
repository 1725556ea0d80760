// morvek-top without a terminal: the panes' rows ranked busiest first by
// their own column or by the one the keys chose, and the screen's lines
// kept within the terminal's size with the names from the agent escaped.
#include "client/top_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/top_screen.h"

namespace ombrix::top {
namespace {

// The first cells of the table's rows, in order.
std::vector<std::string> firstCells(const Table& t) {
  std::vector<std::string> cells;
  // Needs each row to hold at least one cell. The first column is the id or name, by which the
  // tests tell rows apart.
  for (const auto& r : t.rows) cells.push_back(r.cells.front());
  return cells;
}

// The partitions table ranks by (capped + uncapped) / entitled, so capped 1 and uncapped 2 on an
// entitlement of 2 show as 150 %.
client::EcappPartition ecapp(std::uint32_t id, float entitled, float capped, float uncapped) {
  client::EcappPartition p;
  p.partitionId = id;
  p.entitled = entitled;
  p.capped = capped;
  p.uncapped = uncapped;
  return p;
}

// purr over ticks gives busy% and instr over cycles gives ipc: 90 of 100 ticks is 90 %, and 400
// instructions in 100 cycles is an ipc of 4.
client::HpmcCore core(std::uint32_t id, std::uint64_t purr, std::uint64_t ticks, std::uint64_t instr,
                      std::uint64_t cycles) {
  client::HpmcCore c;
  c.coreid = id;
  c.hpmc1 = purr;
  c.tbTics = ticks;
  c.instr = instr;
  c.cycles = cycles;
  return c;
}

TEST(TopModel, RanksEachPanesRowsByItsColumn) {
  client::HpmcSample cores;
  // Cores 1 and 3 tie at 90 % busy but have an ipc of 1 and 3, so one set of cores shows both how
  // ties are kept and how another column reorders them.
  cores.cores = {core(0, 10, 100, 50, 100), core(1, 90, 100, 100, 100), core(2, 50, 100, 400, 100),
                 core(3, 90, 100, 300, 100), core(4, 0, 0, 0, 0)};
  client::EcappSample partitions;
  // 5 used of 10 entitled (50 %), 3 of 2 (150 %), 1 of 1 (100 %), 0 of 0.
  partitions.partitions = {ecapp(1, 10, 5, 0), ecapp(2, 2, 1, 2), ecapp(3, 1, 0.5F, 0.5F), ecapp(4, 0, 0, 0)};
  client::BuzSample chips;
  // The chips are loaded in different places: 20 on a link, 70 on a controller, 40 on gxOut0. The
  // default ranking has to take the largest of them all; by link A, chips 1 and 2 tie behind chip
  // 0 and keep their order.
  chips.chips.resize(3);
  chips.chips[0].chipId = 0;
  chips.chips[0].linkA = 20;
  chips.chips[1].chipId = 1;
  chips.chips[1].mc1 = 70;
  chips.chips[2].chipId = 2;
  chips.chips[2].gxOut0 = 40;
  client::IostatSample disks;
  // The third name carries the control bytes ESC and BEL, which must reach the cells as visible
  // text. Raw or escaped it sorts before "sda", as ESC and the backslash both come before 's'.
  disks.disks = {{"sdb", 5}, {"sda", 500}, {"\x1b]0;owned\a", 50}};
  client::DpurrSample dedicated;
  dedicated.tbdelta = 1000;
  dedicated.cores = {{7, 100}, {8, 900}, {9, 500}};

  struct Case {
    const char* what;
    Table table;
    std::optional<std::size_t> column;  // none: the table's own ranking
    std::vector<std::string> order;
  };
  const Case cases[] = {
      // Ties keep the agent's order; a core without ticks is idle.
      {"cores by busy%", coresTable(cores), {}, {"1", "3", "2", "0", "4"}},
      {"cores by ipc", coresTable(cores), 2, {"2", "3", "1", "0", "4"}},
      {"cores by core", coresTable(cores), 0, {"4", "3", "2", "1", "0"}},
      {"partitions by use of their entitlement", partitionsTable(partitions, {}), {}, {"2", "3", "1", "4"}},
      {"partitions by entitlement", partitionsTable(partitions, {}), 3, {"1", "2", "3", "4"}},
      {"chips by their busiest link or controller", chipsTable(chips), {}, {"1", "2", "0"}},
      {"chips by link A", chipsTable(chips), 2, {"0", "1", "2"}},
      {"disks by KB/s", disksTable(disks), {}, {"sda", "\\x1B]0;owned\\x07", "sdb"}},
      {"disks by name", disksTable(disks), 0, {"\\x1B]0;owned\\x07", "sda", "sdb"}},
      {"dedicated cores by busy%", dedicatedCoresTable(dedicated), {}, {"8", "9", "7"}},
      {"a column the table lacks changes nothing", disksTable(disks), 9, {"sda", "\\x1B]0;owned\\x07", "sdb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // sortTable reorders the rows in place and the cases are const, hence the copy. With no column
    // given, the order checked is the one the table was built with. Numbers rank from the largest
    // down, names from the first up.
    Table t = c.table;
    if (c.column) sortTable(t, *c.column);
    EXPECT_EQ(firstCells(t), c.order);
  }
}

TEST(TopModel, PartitionsJoinTheirMetricsByIdAndShowTheirShares) {
  client::EcappSample partitions;
  partitions.partitions = {ecapp(1, 10, 5, 0), ecapp(2, 2, 1, 2)};
  client::PartMetricsSample metrics;
  // Only partition 2 has metrics, so the last three cells of partition 1 must be empty rather than
  // 0. Home 3 and remote 1 make 4, which gives the shares 75.0 and 25.0.
  metrics.partitions.resize(1);
  metrics.partitions[0].partitionId = 2;
  metrics.partitions[0].numWaitPhysProc = 1234567;
  metrics.partitions[0].homeProc = 3;
  metrics.partitions[0].remote = 1;
  const Table t = partitionsTable(partitions, metrics);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].cells, (std::vector<std::string>{"2", "150.0", "3.0", "2.0", "1.0", "2.0", "0.0", "0.0", "1.23M",
                                                       "75.0", "25.0"}));
  EXPECT_EQ(t.rows[1].cells,
            (std::vector<std::string>{"1", "50.0", "5.0", "10.0", "5.0", "0.0", "0.0", "0.0", "", "", ""}));
}

TEST(TopModel, TheSortKeysStepThroughTheRankedTablesColumns) {
  View view;
  client::IostatSample disks;
  disks.disks = {{"sdb", 500}, {"sda", 5}};
  view.pane = Pane::kPartition;
  view.data.tables = {processorTimeTable({}, {}), disksTable(disks)};
  // An index into tables: the keys act on the disks, not on the processor times before them.
  view.data.ranked = 1;
  struct Step {
    int step;
    std::size_t column;
    std::vector<std::string> order;
  };
  // The disks table has two columns and starts by KB/s (1).
  const Step steps[] = {{1, 0, {"sda", "sdb"}},
                        {1, 1, {"sdb", "sda"}},
                        {-1, 0, {"sda", "sdb"}},
                        {-1, 1, {"sdb", "sda"}},
                        {-1, 0, {"sda", "sdb"}}};
  // The steps build on each other, as each starts from the column the last one left. They wrap at
  // both ends: +1 from column 1 lands on 0, and -1 from column 0 lands on 1.
  for (const Step& s : steps) {
    stepSort(view, s.step);
    EXPECT_EQ(view.data.tables[1].sortColumn, s.column);
    EXPECT_EQ(firstCells(view.data.tables[1]), s.order);
    EXPECT_EQ(view.data.tables[0].sortColumn, 3u) << "only the ranked table";
  }
  // The next fetch is ranked by the column chosen; the other panes keep
  // their own.
  view.data.tables[1] = disksTable(disks);
  // The last step chose column 0. The new table comes ranked by KB/s, sdb before sda, so the order
  // by name below can only come from the remembered choice.
  applySort(view);
  EXPECT_EQ(firstCells(view.data.tables[1]), (std::vector<std::string>{"sda", "sdb"}));
  EXPECT_FALSE(view.sort[static_cast<std::size_t>(Pane::kCores)]);
}

TEST(TopScreen, LinesStayWithinTheTerminalWhateverItsSize) {
  View view;
  view.agent = "host\x1b[2J:9080";
  view.status = "updated";
  client::HpmcSample cores;
  // Core i is busy for i of 1000 ticks, so core 299 leads with 29.9 %.
  for (std::uint32_t i = 0; i < 300; ++i) cores.cores.push_back(core(i, i, 1000, i, 1000));
  view.data.tables = {coresTable(cores)};
  view.data.notes = {"command 33: no sample yet"};
  struct Size {
    int rows, columns;
  };
  for (const Size size : {Size{0, 80}, Size{1, 1}, Size{2, 10}, Size{3, 80}, Size{4, 80}, Size{5, 3}, Size{24, 80},
                          Size{30, 100}, Size{400, 300}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    const auto lines = layOut(view, size.rows, size.columns);
    ASSERT_LE(lines.size(), static_cast<std::size_t>(std::max(size.rows, 0)));
    for (std::size_t y = 0; y < lines.size(); ++y) {
      // The terminal's bottom line may use one column less than the others. At 1x1 that leaves
      // none, so any line there must be empty.
      const bool last = y + 1 == static_cast<std::size_t>(size.rows);
      EXPECT_LE(lines[y].text.size(), static_cast<std::size_t>(size.columns - (last ? 1 : 0))) << lines[y].text;
      // The two bounds together reject bytes from 0x80 up whether char is signed or not: as
      // negative numbers they fail the first, as positive ones the second.
      for (const char c : lines[y].text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << lines[y].text;
    }
  }
  // Three lines come before the table, then its title and headings, and the help line ends the
  // screen: 30 - 6 leaves 24 rows.
  const auto lines = layOut(view, 30, 100);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0].text, "morvek-top  host\\x1B[2J:9080");
  EXPECT_EQ(lines[2].text, "updated; command 33: no sample yet");
  EXPECT_EQ(lines[3].text, "Busiest cores (command 23), by busy% (24 of 300)");
  EXPECT_EQ(lines[5].text.substr(0, 13), "   299   29.9");
  EXPECT_EQ(lines[29].text, kHelpLine);
  // Every row that fits is shown once the terminal is tall enough.
  EXPECT_EQ(layOut(view, 400, 100)[3].text, "Busiest cores (command 23), by busy%");
}

TEST(TopScreen, TheBodysLinesAreSharedSoThatSmallTablesShowWhole) {
  View view;
  client::IostatSample disks;
  for (int i = 0; i < 40; ++i) disks.disks.push_back({"d" + std::to_string(i), static_cast<float>(i)});
  client::EntstatSample interfaces;
  interfaces.interfaces = {{"eth0", 1, 2}, {"eth1", 3, 4}};
  view.data.tables = {processorTimeTable({}, {}), disksTable(disks), interfacesTable(interfaces)};
  const auto lines = layOut(view, 24, 80);
  std::vector<std::string> titles;
  for (const auto& l : lines) {
    // The screen's first line has the same style as the tables' titles, so it heads the expected
    // list; with no agent set it ends after the two spaces.
    if (l.style == LineStyle::kTitle) titles.push_back(l.text);
  }
  // Processor time (4 lines) and interfaces (4) whole, the disks the rest:
  // 20 body lines less 8, less the title, headings and blank line.
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "morvek-top  ", "Processor time of the partition (commands 202 and 206), by ent%",
                        "Disks (command 205), by KB/s (9 of 40)", "Interfaces (command 204), by bytes sent"}));
}

}  // namespace
}  // namespace ombrix::top
