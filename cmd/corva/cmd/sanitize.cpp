#include "cmd/corva/cmd/sanitize.h"

#include "base/utf8.h"

namespace cv::corva {
namespace {

bool IsDroppedControl(char32_t code) {
  if (code == '\n' || code == '\t') return false;
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

std::string Clean(std::string_view text, bool single_line) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const base::Decoded rune = base::DecodeRune(text.substr(i));
    const std::string_view bytes = text.substr(i, rune.width);
    i += rune.width;
    if (rune.Invalid()) {
      base::AppendUTF8(out, base::kRuneError);
    } else if (single_line && (rune.rune == '\n' || rune.rune == '\t')) {
      out += ' ';
    } else if (!IsDroppedControl(rune.rune)) {
      out += bytes;
    }
  }
  return out;
}

}  // namespace

std::string SanitizeText(std::string_view text) { return Clean(text, false); }

std::string SanitizeCompletionText(std::string_view text) { return Clean(text, true); }

}  // namespace cv::corva
