// morvek-top's screen: what the view holds laid out as lines for a
// terminal of a given size (each line cut to its width, rows that do not
// fit left off), and those lines drawn with curses.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "client/top_model.h"

namespace ombrix::top {

inline constexpr const char* kHelpLine = "Tab/1-4 pane  s/</> sort  d 23/24  f/space freeze  q quit";

struct View {
  Pane pane = Pane::kCores;
  bool dedicated = false;  // the cores pane from command 24
  bool frozen = false;
  // The column each pane's ranked table is sorted by; none: its own.
  std::array<std::optional<std::size_t>, kPaneCount> sort{};
  std::string agent;   // who is shown: host, port, agent type, interval
  std::string status;  // the state of the connection and of the samples
  PaneData data;
};

// Sorts the pane's ranked table by the view's column for it.
void applySort(View& view);
// Moves the pane's sort column by step (1 or -1), wrapping around its
// columns.
void stepSort(View& view, int step);

enum class LineStyle { kPlain, kTitle, kHeading, kStatus, kHelp };
struct Line {
  std::string text;
  LineStyle style = LineStyle::kPlain;
};

// The screen's lines for rows × columns: never more lines than rows, nor
// a line longer than columns (the bottom line one shorter, so that the
// cursor never has to move past the screen's end); texts from elsewhere
// escaped.
std::vector<Line> layOut(const View& view, int rows, int columns);

// Draws the lines on the curses screen, replacing what it showed.
void draw(const std::vector<Line>& lines);

}  // namespace ombrix::top
