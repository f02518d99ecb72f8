#include "pkg/api/query_params.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <utility>

#include "base/strings.h"
#include "pkg/api/router.h"

namespace cv::api {
namespace {

std::optional<std::string> DecodeComponent(std::string_view text) {
  std::string plus_as_blank(text);
  for (char& c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  std::string out;
  if (!PercentDecode(plus_as_blank, out)) return std::nullopt;
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The whole text as a decimal integer in range.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> query;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    std::optional<std::string> name = DecodeComponent(pair.substr(0, eq));
    std::optional<std::string> value =
        DecodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    query[*name].push_back(std::move(*value));
  }
  return query;
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      AppendEscaped(out, name);
      out.push_back('=');
      AppendEscaped(out, value);
    }
  }
  return out;
}

std::optional<std::string> GivenQueryValue(const Request& req, std::string_view name) {
  const auto query = ParseQuery(req.query);
  const auto it = query.find(std::string(name));
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string QueryValue(const Request& req, std::string_view name) {
  return GivenQueryValue(req, name).value_or("");
}

std::string FirstQueryValue(const Request& req, std::string_view name) {
  return std::string(base::TrimSpace(QueryValue(req, name)));
}

std::optional<bool> ParseBoolWord(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::int64_t ParseIntDefault(std::string_view text, std::int64_t def) {
  return ParseDecimal(text).value_or(def);
}

bool ParseBoolDefault(std::string_view text, bool def) { return ParseBoolWord(text).value_or(def); }

base::Result<std::int64_t> StrictQueryInteger(const Request& req, std::string_view name,
                                              std::int64_t def, std::int64_t min,
                                              std::int64_t max) {
  const auto query = ParseQuery(req.query);
  const auto it = query.find(std::string(name));
  if (it == query.end()) return def;
  if (it->second.size() != 1 || it->second.front().empty()) {
    return base::Errorf("{} must be one integer", name);
  }
  const std::string& text = it->second.front();
  const std::optional<std::int64_t> value = ParseDecimal(text);
  if (!value || std::to_string(*value) != text || *value < min || *value > max) {
    return base::Errorf("{} must be an integer from {} to {}", name, min, max);
  }
  return *value;
}

}  // namespace cv::api
