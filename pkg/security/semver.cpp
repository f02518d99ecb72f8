#include "pkg/security/semver.h"

#include <re2/re2.h>

#include <string>
#include <vector>

namespace cv::security {
namespace {

const RE2& SemverPattern() {
  static const RE2 pattern(
      R"(^v?(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
  return pattern;
}

struct Version {
  std::string_view major, minor, patch;  // digits without leading zeros
  std::vector<std::string_view> prerelease;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return !s.empty();
}

// Reads a numeric part from the front of text: "0" or digits not starting with 0.
bool TakeNumber(std::string_view& text, std::string_view& out) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  if (n == 0 || (n > 1 && text[0] == '0')) return false;
  out = text.substr(0, n);
  text.remove_prefix(n);
  return true;
}

// Dot-separated non-empty identifiers; numeric pre-release identifiers have no leading zero.
bool SplitIdentifiers(std::string_view text, bool prerelease, std::vector<std::string_view>* out) {
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentifierChar(c)) return false;
    }
    if (prerelease && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (out != nullptr) out->push_back(id);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// Parses "v" + version; with shorthand, "vMAJOR" and "vMAJOR.MINOR" are accepted as .0.
std::optional<Version> Parse(std::string_view text, bool shorthand) {
  if (text.empty() || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  Version v;
  if (!TakeNumber(text, v.major)) return std::nullopt;
  if (text.empty() && shorthand) {
    v.minor = v.patch = "0";
    return v;
  }
  if (text.empty() || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  if (!TakeNumber(text, v.minor)) return std::nullopt;
  if (text.empty() && shorthand) {
    v.patch = "0";
    return v;
  }
  if (text.empty() || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  if (!TakeNumber(text, v.patch)) return std::nullopt;
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    const std::size_t plus = text.find('+');
    if (!SplitIdentifiers(text.substr(0, plus), true, &v.prerelease)) return std::nullopt;
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus);
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!SplitIdentifiers(text, false, nullptr)) return std::nullopt;
    text = {};
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

std::string WithV(std::string_view text) {
  if (!text.empty() && text[0] == 'v') return std::string(text);
  return "v" + std::string(text);
}

// Digit strings without leading zeros: the longer is larger, else the text order decides.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_num = AllDigits(a);
  const bool b_num = AllDigits(b);
  if (a_num && b_num) return CompareNumbers(a, b);
  if (a_num != b_num) return a_num ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int Compare(const Version& a, const Version& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace

bool IsValidSelectorVersion(std::string_view text) {
  if (!RE2::FullMatch(text, SemverPattern())) return false;
  return Parse(WithV(text), false).has_value();
}

std::optional<int> CompareSelectorVersions(std::string_view a, std::string_view b) {
  const std::string a_text = WithV(a);
  const std::string b_text = WithV(b);
  const std::optional<Version> va = Parse(a_text, true);
  const std::optional<Version> vb = Parse(b_text, true);
  if (!va || !vb) return std::nullopt;
  return Compare(*va, *vb);
}

}  // namespace cv::security
