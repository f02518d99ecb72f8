// The text line of a record: "time | LEVEL | name column | message[ | {fields}]". The name column
// is the logger name, and unless the instance column is off the instance, each shortened and
// filled with a dotted leader to its fixed width, so the columns of all lines align.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/level.h"

namespace cv::logging {

// text cut to width characters (code points): words are dropped or shortened with "…" so the
// start of the name and the end of its last word stay readable. width 0 gives "".
std::string ShortenLoggerName(std::string_view text, int width);
// text padded to width bytes: a blank, then dots on odd byte offsets and blanks on even ones.
std::string FillLoggerName(std::string_view text, int width);

namespace detail {

struct ColumnWidths {
  int name;
  int instance;  // 0: no instance column
};

// The process-wide widths (25 and 35 until InitLogger changes them).
ColumnWidths CurrentWidths();
// Replaces the widths; raises the column version when either changed.
void SetWidths(ColumnWidths widths);
// Raised on every width change: cached name columns of an older version are rebuilt.
std::uint64_t ColumnVersion();

// The filled name part of a line: name, and " | " and the instance when instance_width > 0.
std::string NameColumn(std::string_view name, std::string_view instance, ColumnWidths widths);

// Blanks from the start of a line to its message column, for continuation lines of dumps.
std::string MessageIndent(ColumnWidths widths);

// "%04d/%02d/%02d %02d:%02d:%02d.%03d" in local time, milliseconds truncated.
std::string TimeColumn(std::chrono::system_clock::time_point time);

struct LineParts {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view name_column;
  std::string_view message;
  std::string_view fields;  // JSON object text; empty: no fields part
};

// One line with its line feed; the level text goes through LevelColored.
std::string FormatLine(const LineParts& parts);

// Whether level texts are coloured in this process (decided once, see LevelColored).
bool ColorsEnabled();

}  // namespace detail
}  // namespace cv::logging
