#include "pkg/diagnostics/email_address.h"

#include <cstddef>
#include <string_view>

namespace cv::diagnostics {
namespace {

bool IsAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return true;  // UTF-8 in atoms
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// One or more atoms joined by single dots, from pos; pos moves past it.
bool ConsumeDotAtom(std::string_view text, std::size_t& pos) {
  bool atom = false;
  for (; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (IsAtext(c)) {
      atom = true;
    } else if (c == '.' && atom && pos + 1 < text.size() &&
               IsAtext(static_cast<unsigned char>(text[pos + 1]))) {
      atom = false;
    } else {
      break;
    }
  }
  return atom;
}

// '"' *(qtext / blank / quoted-pair) '"'.
bool ConsumeQuotedString(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return false;
  for (++pos; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos >= text.size()) return false;
      const auto quoted = static_cast<unsigned char>(text[pos]);
      if (quoted < 0x20 && quoted != '\t') return false;
      if (quoted == 0x7F) return false;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return false;
}

// '[' *dtext ']' with dtext the printable characters but "[", "]" and "\".
bool ConsumeDomainLiteral(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '[') return false;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == ']') {
      ++pos;
      return true;
    }
    if (c < 33 || c > 126 || c == '[' || c == '\\') return false;
  }
  return false;
}

}  // namespace

bool IsPlainEmailAddress(std::string_view text) {
  std::size_t pos = 0;
  const bool local =
      text.starts_with('"') ? ConsumeQuotedString(text, pos) : ConsumeDotAtom(text, pos);
  if (!local || pos >= text.size() || text[pos] != '@') return false;
  ++pos;
  const bool domain = pos < text.size() && text[pos] == '[' ? ConsumeDomainLiteral(text, pos)
                                                            : ConsumeDotAtom(text, pos);
  return domain && pos == text.size();
}

}  // namespace cv::diagnostics
