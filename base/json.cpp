#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace cv::base {
namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest reads as an
// ordinary lower-case error text.
std::string_view WithoutExceptionTag(std::string_view text) {
  if (text.starts_with("[json.exception.")) {
    if (std::size_t end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return text;
}

// The text of j, with nlohmann's own error for other types (get_ref's is less clear).
const std::string& StringOf(const Json& j) {
  if (!j.is_string()) {
    throw Json::type_error::create(302, std::string("type must be string, but is ") + j.type_name(),
                                   &j);
  }
  return j.get_ref<const std::string&>();
}

[[noreturn]] void ThrowInvalid(const Json& j, const std::string& message) {
  throw Json::other_error::create(501, message, &j);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "parse error at line L, column C: problem" for the read-th byte of text (1-based, as nlohmann
// counts: one past the end when the text ended too early).
Error ParseError(std::string_view text, std::size_t read, std::string_view problem) {
  const std::string_view before = text.substr(0, std::min(read, text.size()));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return Errorf("parse error at line {}, column {}: {}",
                1 + std::count(before.begin(), before.end(), '\n'), read - line_start, problem);
}

// nlohmann's text of a parse error without its position and without "; last read: '...'", the
// token where parsing stopped, which quotes the input (and whatever follows it may, too).
std::string_view SyntaxProblem(std::string_view what) {
  what = WithoutExceptionTag(what);
  if (const std::size_t colon = what.find(": "); colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  }
  return what.substr(0, what.find("; last read: '"));
}

// Where a SAX parse meets its first error: for the one error that nlohmann throws without a
// position, a number too large for a double.
struct FirstErrorPosition {
  std::size_t read = 0;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const Json::exception&) {
    read = position;
    return false;
  }
};

// The end of the string whose opening quote is text[pos]: past its closing quote, or the end of
// the text.
std::size_t SkipString(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// Counts the nesting of arrays and objects from text[pos] on by their brackets outside strings
// (for JSON text, exactly its nesting) and refuses it past kMaxNestingDepth before nlohmann
// builds the value. Returns where the scan ended: the end of the text, or with value_only the end
// of the value at pos (for a scalar, the next blank or structural character; nlohmann judges it).
Result<std::size_t> ScanNesting(std::string_view text, std::size_t pos, bool value_only) {
  int depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = SkipString(text, pos);
      if (value_only && depth == 0) return pos;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) {
        return ParseError(text, pos + 1,
                          fmt::format("syntax error while parsing value - arrays and objects "
                                      "nested deeper than {} levels",
                                      kMaxNestingDepth));
      }
    } else if (c == ']' || c == '}') {
      depth = std::max(depth - 1, 0);
      if (value_only && depth == 0) return pos + 1;
    } else if (value_only && depth == 0 && !IsBlank(c)) {
      return std::min(text.find_first_of(" \t\n\r\",:[]{}", pos + 1), text.size());
    }
    ++pos;
  }
  return pos;
}

// text[begin, end) as one document; errors count lines and columns in the whole text.
Result<Json> ParseRange(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view range = text.substr(begin, end - begin);
  try {
    return Json::parse(range);
  } catch (const Json::parse_error& e) {
    return ParseError(text, begin + e.byte, SyntaxProblem(e.what()));
  } catch (const Json::exception&) {
    FirstErrorPosition at;
    Json::sax_parse(range, &at);
    return ParseError(text, begin + at.read, "number overflow");
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  CV_RETURN_IF_ERROR(ScanNesting(text, 0, /*value_only=*/false).error());
  return ParseRange(text, 0, text.size());
}

Result<Json> ParseValueAt(std::string_view text, std::size_t& pos) {
  CV_ASSIGN_OR_RETURN(const std::size_t end, ScanNesting(text, pos, /*value_only=*/true));
  CV_ASSIGN_OR_RETURN(Json value, ParseRange(text, pos, end));
  pos = end;
  return value;
}

Result<std::string> DumpJson(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    return detail::DecodeError(e);
  }
}

void to_json(Json& j, const Time& t) { j = FormatRFC3339Nano(t); }

void from_json(const Json& j, Time& t) {
  Result<Time> parsed = ParseRFC3339(StringOf(j));
  if (!parsed.ok()) ThrowInvalid(j, parsed.error().Message());
  t = *parsed;
}

void to_json(Json& j, const Base64Bytes& b) { j = Base64Encode(b.bytes); }

void from_json(const Json& j, Base64Bytes& b) {
  if (j.is_null()) {
    b.bytes.clear();
    return;
  }
  Result<Bytes> decoded = Base64Decode(StringOf(j));
  if (!decoded.ok()) ThrowInvalid(j, decoded.error().Message());
  b.bytes = std::move(decoded).value();
}

Json BytesToJson(std::span<const std::uint8_t> bytes) { return Base64Encode(bytes); }

Result<Bytes> BytesFromJson(const Json& j) {
  CV_ASSIGN_OR_RETURN(Base64Bytes b, Decode<Base64Bytes>(j));
  return std::move(b.bytes);
}

namespace detail {

Error DecodeError(const std::exception& e) {
  return Error::New(std::string(WithoutExceptionTag(e.what())));
}

Error CheckInteger(const Json& j, std::int64_t min, std::uint64_t max) {
  if (j.is_number_unsigned()) {
    auto value = j.get<std::uint64_t>();
    if (value <= max) return Error();
    return Errorf("number {} is out of range", value);
  }
  if (j.is_number_integer()) {
    auto value = j.get<std::int64_t>();
    bool fits = value >= min && (value < 0 || static_cast<std::uint64_t>(value) <= max);
    if (fits) return Error();
    return Errorf("number {} is out of range", value);
  }
  if (j.is_number_float()) return Errorf("number {} is not an integer", j.dump());
  return Errorf("type must be number, but is {}", j.type_name());
}

Result<const Json*> FindField(const Json& j, std::string_view key) {
  if (!j.is_object()) return Errorf("type must be object, but is {}", j.type_name());
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

Error FieldError(std::string_view key, const Error& cause) {
  return Wrap(cause, "field " + Quote(key));
}

Error MissingField(std::string_view key) { return Error::New("missing field " + Quote(key)); }

}  // namespace detail
}  // namespace cv::base
