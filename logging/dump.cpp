#include "logging/dump.h"

#include "logging/line_format.h"

namespace cv::logging::detail {
namespace {

constexpr std::string_view kIndent = "  ";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Valid JSON text laid out with one member or element per line, each line after the first
// starting with prefix and two blanks per depth. Tokens are copied unchanged; empty objects and
// arrays stay "{}" and "[]".
std::string Reindent(std::string_view text, std::string_view prefix) {
  std::string out;
  int depth = 0;
  bool opened = false;  // the last token opened an object or array
  auto new_line = [&] {
    out += '\n';
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(kIndent);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsJsonSpace(c)) continue;
    const bool closes = c == '}' || c == ']';
    if (opened) {
      opened = false;
      if (closes) {
        --depth;
        out += c;
        continue;
      }
      new_line();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        opened = true;
        break;
      case '}':
      case ']':
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        const std::size_t start = i;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        out.append(text.substr(start, i - start + 1));
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpJson(const nlohmann::ordered_json& value) {
  const base::Result<std::string> compact = base::DumpJson(value);
  if (!compact.ok()) {
    return MarshalErrorMessage(
        compact.error().Message(),
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return Reindent(*compact, MessageIndent(CurrentWidths()));
}

std::string MarshalErrorMessage(std::string_view error, std::string_view value) {
  return fmt::format("<marshal error: {}> {}", error, value);
}

std::string IndentJsonMessage(std::string_view bytes) {
  if (bytes.empty()) return "";
  if (!nlohmann::json::accept(bytes)) {
    std::string error = "invalid json";
    try {
      [[maybe_unused]] const auto parsed = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
      error = e.what();
    }
    return fmt::format("<invalid json: {}> {}", error, bytes);
  }
  return Reindent(bytes, MessageIndent(CurrentWidths()));
}

}  // namespace cv::logging::detail
