#include "cmd/corva/cmd/view_cells.h"

#include <cctype>

#include "base/strings.h"

namespace cv::corva {

Spans TextCell(std::string_view text) {
  return {Plain(base::TrimSpace(text).empty() ? "" : std::string(text))};
}

Spans MultiLineCell(const std::vector<std::string>& lines) {
  return TextCell(JoinTexts(lines, "\n"));
}

std::string JoinTexts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

std::string UpperFirst(std::string_view text) {
  std::string out(text);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

base::Error WriteSpans(const Writer& out, const Spans& spans) {
  return out.Write(RenderSpans(spans));
}

}  // namespace cv::corva
