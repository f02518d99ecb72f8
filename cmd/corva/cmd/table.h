// The one table renderer of the views: a single-line box-drawing frame, one header row, no lines
// between rows and one blank of margin; or, frameless, the key/value block of the status view.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cmd/corva/cmd/spans.h"

namespace cv::corva {

enum class Align { kLeft, kCenter, kRight };

struct Table {
  std::vector<std::string> headers{};  // empty: no header row
  std::vector<Align> header_align{};   // per column; missing ones are centred
  std::vector<Align> cell_align{};     // per column; missing ones are left-aligned
  std::vector<std::vector<Spans>> rows{};
  bool frame = true;
};

// Cell texts wrap at this many columns when the table is wider than the terminal.
inline constexpr std::size_t kWrapColumns = 60;

// The table's lines, each with its line feed. A cell's line breaks give it several lines.
std::string RenderTable(const Table& table, std::size_t terminal_width);

}  // namespace cv::corva
