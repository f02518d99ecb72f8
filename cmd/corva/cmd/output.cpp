#include "cmd/corva/cmd/output.h"

#include "base/strings.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/terminal.h"

namespace cv::corva {

std::string SanitizedLine(std::string_view text) { return SanitizeText(text) + "\n"; }

base::Error WriteActionConfirmation(const Invocation& inv, std::string_view text) {
  return inv.out.Write(SanitizedLine(text));
}

std::string EscapeHTMLCharacters(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  // Outside strings JSON has none of these characters, so every one is inside a string.
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

base::Error WriteTable(const Writer& out, const Table& table) {
  return out.Write(RenderTable(table, TerminalWidth(out)));
}

void AppendCompletionValue(std::vector<std::string>& values, std::set<std::string>& seen,
                           std::string_view value, std::string_view description,
                           std::string_view prefix, bool trim_description) {
  const std::string trimmed(base::TrimSpace(value));
  if (trimmed.empty()) return;
  const std::string lower = base::ToLower(trimmed);
  if (lower.rfind(base::ToLower(prefix), 0) != 0 || seen.count(trimmed) != 0) return;
  seen.insert(trimmed);
  const std::string_view shown = trim_description ? base::TrimSpace(description) : description;
  values.push_back(shown.empty() ? trimmed : trimmed + "\t" + std::string(shown));
}

}  // namespace cv::corva
