#include "pkg/runtime/component/webproxy/cookies.h"

#include <fmt/format.h>

#include <ctime>

#include "base/strings.h"

namespace cv::component::webproxy {
namespace {

// Calls fn(name, value, whole pair) for each pair of a "Cookie" value.
template <class Fn>
void ForEachCookie(std::string_view header, Fn fn) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = base::TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view name = base::TrimSpace(pair.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : base::TrimSpace(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!fn(name, value, pair)) return;
  }
}

}  // namespace

std::string FirstCookie(const api::Headers& headers, std::string_view name) {
  for (const auto& [key, header] : headers.entries()) {
    if (!base::EqualFold(key, "Cookie")) continue;
    std::string found;
    bool seen = false;
    ForEachCookie(header, [&](std::string_view n, std::string_view value, std::string_view) {
      if (n != name) return true;
      found = std::string(value);
      seen = true;
      return false;
    });
    if (seen) return found;
  }
  return {};
}

std::string CookieHeaderWithout(std::string_view header, std::string_view name) {
  std::string kept;
  ForEachCookie(header, [&](std::string_view n, std::string_view, std::string_view pair) {
    if (n == name) return true;
    if (!kept.empty()) kept += "; ";
    kept += pair;
    return true;
  });
  return kept;
}

std::string HttpDate(base::Time t) {
  const std::time_t seconds = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

std::string TokenSetCookie(const CookieSpec& spec) {
  std::string text = fmt::format("{}={}; Path=/", kTokenCookie, spec.value);
  if (!spec.domain.empty()) text += "; Domain=" + spec.domain;
  text += "; Expires=" + HttpDate(spec.expires) + "; HttpOnly";
  if (spec.secure) text += "; Secure";
  text += "; SameSite=Lax";
  return text;
}

}  // namespace cv::component::webproxy
