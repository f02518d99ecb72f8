#include "cmd/corva/cmd/spans.h"

#include <fmt/format.h>

#include "cmd/corva/cmd/sanitize.h"
#include "logging/level.h"

namespace cv::corva {

std::string RenderSpan(const Span& span) {
  std::string text = SanitizeText(span.text);
  if (span.color == Color::kNone || text.empty() || !logging::ColorsOn()) return text;
  return fmt::format("\x1b[{}m{}\x1b[0m", static_cast<int>(span.color), text);
}

std::string RenderSpans(const Spans& spans) {
  std::string out;
  for (const Span& span : spans) out += RenderSpan(span);
  return out;
}

std::string PlainText(const Spans& spans) {
  std::string out;
  for (const Span& span : spans) out += span.text;
  return out;
}

}  // namespace cv::corva
