#include "desktop/internal/uii18n/language_tag.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace cv::uii18n {
namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
bool Alpha(std::string_view s) { return AllOf(s, std::isalpha); }
bool Digits(std::string_view s) { return AllOf(s, std::isdigit); }
bool Alnum(std::string_view s) { return AllOf(s, std::isalnum); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> Subtags(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) return parts;
    start = dash + 1;
  }
}

// "x" followed by subtags of 1 to 8 characters.
bool PrivateUse(const std::vector<std::string_view>& s, std::size_t i) {
  if (i + 1 >= s.size()) return false;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j].empty() || s[j].size() > 8) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ParseLanguageTag(std::string_view text) {
  std::vector<std::string_view> s = Subtags(text);
  for (std::string_view part : s) {
    if (part.empty() || part.size() > 8 || !Alnum(part)) return std::nullopt;
  }
  if (Lower(s[0]) == "x") {
    if (!PrivateUse(s, 0)) return std::nullopt;
    return "und";
  }
  const std::string_view language = s[0];
  if (!Alpha(language) || language.size() < 2) return std::nullopt;
  std::size_t i = 1;
  if (language.size() <= 3) {
    // Up to three extended language subtags.
    for (int n = 0; n < 3 && i < s.size() && s[i].size() == 3 && Alpha(s[i]); ++n) ++i;
  }
  if (i < s.size() && s[i].size() == 4 && Alpha(s[i])) ++i;  // script
  if (i < s.size() && ((s[i].size() == 2 && Alpha(s[i])) || (s[i].size() == 3 && Digits(s[i])))) {
    ++i;  // region
  }
  while (i < s.size() &&
         ((s[i].size() >= 5) ||
          (s[i].size() == 4 && std::isdigit(static_cast<unsigned char>(s[i][0]))))) {
    ++i;  // variants
  }
  while (i < s.size() && s[i].size() == 1) {
    if (Lower(s[i]) == "x") {
      if (!PrivateUse(s, i)) return std::nullopt;
      return Lower(language);
    }
    // An extension: a singleton and at least one subtag of 2 to 8 characters.
    std::size_t j = i + 1;
    while (j < s.size() && s[j].size() >= 2) ++j;
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  if (i != s.size()) return std::nullopt;
  return Lower(language);
}

}  // namespace cv::uii18n
