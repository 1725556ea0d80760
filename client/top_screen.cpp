/*
 * Lays a view out as styled lines and puts them on the terminal. layOut is pure computation: it
 * frames the tables with title, tabs, status and help, shares the remaining lines among them and
 * cuts everything to size, so that draw only has to copy lines to curses. applySort and stepSort
 * change the order of the ranked table before layout. The chosen column is kept per pane in the
 * view, apart from the table data, so it outlasts a refresh of that data.
 */
#include "client/top_screen.h"

#include <curses.h>

#include <algorithm>
#include <numeric>

#include "common/printable.h"

namespace ombrix::top {

namespace {

// Null when the pane has no tables, as after a fetch that brought only notes; both callers test
// for it.
Table* rankedTable(View& view) {
  return view.data.ranked < view.data.tables.size() ? &view.data.tables[view.data.ranked] : nullptr;
}

// A left-aligned column takes one character more than its width, as a gap before the next: "abc"
// at width -5 becomes "abc" and three blanks, at width 5 two blanks and "abc". Longer text is cut
// first, so the pad length cannot go below zero.
std::string aligned(const std::string& text, int width) {
  const auto w = static_cast<std::size_t>(width < 0 ? -width : width);
  const std::string cut = text.substr(0, w);
  const std::string pad(w - cut.size(), ' ');
  return width < 0 ? cut + pad + " " : pad + cut;
}

std::string rowText(const Table& t, const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < t.columns.size() && i < cells.size(); ++i) line += aligned(cells[i], t.columns[i].width);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The lines a table would take whole: its title, its headings and its rows,
// and a blank line after it unless it is the last.
std::size_t linesNeeded(const Table& t, bool last) { return 2 + t.rows.size() + (last ? 0 : 1); }

// Shares the body's lines out among the tables: each gets what it needs
// when it can, the larger ones an equal share of what the smaller leave.
std::vector<std::size_t> shareLines(const std::vector<Table>& tables, std::size_t lines) {
  // Works on indexes sorted by need, so the budgets come back in the tables' own order. With 20
  // lines and needs of 5, 12 and 15, the first gets 5 (its share is 6), the second 15 / 2 = 7 and
  // the last the remaining 8.
  std::vector<std::size_t> order(tables.size());
  std::iota(order.begin(), order.end(), 0);
  const auto need = [&](std::size_t i) { return linesNeeded(tables[i], i + 1 == tables.size()); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return need(a) < need(b); });
  std::vector<std::size_t> budget(tables.size());
  std::size_t left = lines;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // The divisor counts the tables still to serve, at least 1, and the budgets never add up to
    // more than lines.
    budget[order[k]] = std::min(need(order[k]), left / (order.size() - k));
    left -= budget[order[k]];
  }
  return budget;
}

void addTable(std::vector<Line>& out, const Table& t, std::size_t budget, bool last) {
  if (budget == 0) return;
  // One line holds the title, two add the headings, and only from three is one spent on the gap.
  // For 12 rows and a budget of 10 before another table, the gap leaves room for 9: title,
  // headings and 7 rows, marked "(7 of 12)".
  const bool gap = !last && budget >= 3;
  const std::size_t room = budget - (gap ? 1 : 0);
  const std::size_t shown = room >= 2 ? std::min(t.rows.size(), room - 2) : 0;
  std::string title = t.title;
  if (t.sortColumn < t.columns.size()) title += std::string(", by ") + t.columns[t.sortColumn].heading;
  if (shown < t.rows.size()) title += " (" + std::to_string(shown) + " of " + std::to_string(t.rows.size()) + ")";
  out.push_back({title, LineStyle::kTitle});
  if (room < 2) return;
  std::vector<std::string> headings;
  for (const auto& c : t.columns) headings.emplace_back(c.heading);
  out.push_back({rowText(t, headings), LineStyle::kHeading});
  for (std::size_t r = 0; r < shown; ++r) out.push_back({rowText(t, t.rows[r].cells), LineStyle::kPlain});
  if (gap) out.push_back({"", LineStyle::kPlain});
}

std::string tabs(Pane current) {
  std::string line;
  for (int i = 0; i < kPaneCount; ++i) {
    const auto pane = static_cast<Pane>(i);
    const bool on = pane == current;
    // Brackets and blanks take the same width, so the labels stay in place when the pane changes.
    // The digit is the pane's enum value plus one.
    line += std::string(on ? "[" : " ") + std::to_string(i + 1) + " " + paneName(pane) + (on ? "]" : " ") + " ";
  }
  return line;
}

}  // namespace

void applySort(View& view) {
  const auto& column = view.sort[static_cast<std::size_t>(view.pane)];
  // With no column chosen the table keeps the order it was built in. Newly fetched tables come in
  // their own order, so this must run again after each fetch.
  if (Table* t = rankedTable(view); t != nullptr && column) sortTable(*t, *column);
}

void stepSort(View& view, int step) {
  const Table* t = rankedTable(view);
  if (t == nullptr || t->columns.empty()) return;
  const auto n = static_cast<long>(t->columns.size());
  auto& column = view.sort[static_cast<std::size_t>(view.pane)];
  // The cores pane has one slot for two tables of six and three columns. A stored 5 is ignored by
  // sortTable on the smaller one, and the remainder here starts the step from 2.
  const long from = static_cast<long>(column.value_or(t->sortColumn) % t->columns.size());
  // Adding n before the second remainder keeps a step back from column 0 positive: with two
  // columns, -1 becomes 1.
  column = static_cast<std::size_t>(((from + step) % n + n) % n);
  applySort(view);
}

std::vector<Line> layOut(const View& view, int rows, int columns) {
  if (rows <= 0 || columns <= 0) return {};
  std::string status = view.status;
  for (const auto& note : view.data.notes) status += (status.empty() ? "" : "; ") + note;
  const Line title{"morvek-top  " + printableText(view.agent) + (view.frozen ? "  [frozen]" : ""), LineStyle::kTitle};
  const Line state{printableText(status), LineStyle::kStatus};
  const Line help{kHelpLine, LineStyle::kHelp};

  std::vector<Line> lines;
  // Too short for tabs and tables: resizing keeps the title first, then the status, then the help.
  if (rows < 4) {
    lines = {title, state, help};
    lines.resize(static_cast<std::size_t>(rows));
  } else {
    lines = {title, {tabs(view.pane), LineStyle::kPlain}, state};
    const auto& tables = view.data.tables;
    // Four rows are taken by title, tabs, status and help, so 24 rows leave 20 for the tables.
    const auto budget = shareLines(tables, static_cast<std::size_t>(rows - 4));
    for (std::size_t i = 0; i < tables.size(); ++i) addTable(lines, tables[i], budget[i], i + 1 == tables.size());
    // The budgets fit in the body, so this only adds empty lines, which push the help to the
    // bottom row.
    lines.resize(static_cast<std::size_t>(rows - 1));
    lines.push_back(help);
  }
  for (auto& line : lines) line.text.resize(std::min(line.text.size(), static_cast<std::size_t>(columns)));
  // Writing the bottom-right cell would push the cursor past the end, which makes curses scroll or
  // report an error.
  if (lines.size() == static_cast<std::size_t>(rows) && lines.back().text.size() == static_cast<std::size_t>(columns)) {
    lines.back().text.pop_back();
  }
  return lines;
}

void draw(const std::vector<Line>& lines) {
  // Curses must already be started. erase only blanks the window in memory, and refresh then sends
  // what differs, which avoids flicker.
  erase();
  for (std::size_t y = 0; y < lines.size(); ++y) {
    const auto& line = lines[y];
    const attr_t style = line.style == LineStyle::kTitle                                      ? A_BOLD
                         : line.style == LineStyle::kHeading                                  ? A_UNDERLINE
                         : line.style == LineStyle::kStatus || line.style == LineStyle::kHelp ? A_REVERSE
                                                                                              : A_NORMAL;
    attrset(style);
    mvaddnstr(static_cast<int>(y), 0, line.text.c_str(), static_cast<int>(line.text.size()));
  }
  attrset(A_NORMAL);
  refresh();
}

}  // namespace ombrix::top
