// Cell and line helpers of the diagnostic views: every text a view writes goes through spans, so
// the renderer cleans outside text in tables and in line formats alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/corva/cmd/spans.h"
#include "cmd/corva/cmd/writer.h"

namespace cv::corva {

// The text, or an empty cell when it is blank after trimming.
Spans TextCell(std::string_view text);
// The lines joined by line feeds, as TextCell.
Spans MultiLineCell(const std::vector<std::string>& lines);
// The texts joined with sep.
std::string JoinTexts(const std::vector<std::string>& texts, std::string_view sep);
// The text with its first byte in upper case.
std::string UpperFirst(std::string_view text);
// The spans rendered (cleaned, coloured while colours are on) on out.
base::Error WriteSpans(const Writer& out, const Spans& spans);

}  // namespace cv::corva
