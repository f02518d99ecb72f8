#include "base/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace cv::base {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 1000;

// Decodes one UTF-8 sequence at text[pos], advancing pos; nullopt for ill-formed input
// (overlong forms, surrogates, values past U+10FFFF, truncated sequences).
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length;
  char32_t code;
  char32_t min;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < static_cast<std::size_t>(length)) return std::nullopt;
  for (int i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code = code << 6 | (next & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
  pos += length;
  return code;
}

Result<std::u16string> ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::optional<char32_t> code = DecodeUtf8(text, pos);
    if (!code) return Error::New("invalid UTF-8 in string");
    if (*code < 0x10000) {
      out += static_cast<char16_t>(*code);
    } else {
      char32_t v = *code - 0x10000;
      out += static_cast<char16_t>(0xd800 + (v >> 10));
      out += static_cast<char16_t>(0xdc00 + (v & 0x3ff));
    }
  }
  return out;
}

// ASCII that a string holds as it is: anything but the controls, '"' and '\\'.
bool IsLiteralASCII(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// JSON.stringify's escapes: the two-character forms where they exist, \u00xx for the other
// controls, everything else as its UTF-8 bytes.
Error AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    // A run of literal ASCII is appended at once.
    std::size_t start = pos;
    while (pos < text.size() && IsLiteralASCII(text[pos])) ++pos;
    if (pos > start) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    std::optional<char32_t> code = DecodeUtf8(text, pos);
    if (!code) return Error::New("invalid UTF-8 in string");
    switch (*code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (*code < 0x20) {
          out += "\\u00";
          out += kHex[*code >> 4];
          out += kHex[*code & 0xf];
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return {};
}

// ECMAScript Number.prototype.toString: the shortest digits that round-trip, in plain notation
// for exponents from -7 to 20 and in d.ddde±n notation outside.
Error AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return Error::New("NaN and Infinity are not allowed in JSON");
  if (value == 0) {  // also -0
    out += '0';
    return {};
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[32];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view scientific(buffer, end - buffer);
  std::size_t e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  int k = static_cast<int>(digits.size());
  int n = exponent + 1;  // value = 0.digits x 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, n);
    out += '.';
    out.append(digits, n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return {};
}

Error AppendValue(std::string& out, const Json& value, int depth);

Error AppendObject(std::string& out, const Json& object, int depth) {
  struct Member {
    std::u16string sort_key;
    const std::string* name;
    const Json* value;
  };
  std::vector<Member> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    Result<std::u16string> sort_key = ToUtf16(it.key());
    if (!sort_key.ok()) return Wrap(sort_key.error(), "member name");
    members.push_back({std::move(sort_key).value(), &it.key(), &it.value()});
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.sort_key < b.sort_key; });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    CV_RETURN_IF_ERROR(AppendString(out, *members[i].name));
    out += ':';
    CV_RETURN_IF_ERROR(AppendValue(out, *members[i].value, depth + 1));
  }
  out += '}';
  return {};
}

Error AppendValue(std::string& out, const Json& value, int depth) {
  if (depth > kMaxDepth) return Error::New("JSON nested too deeply");
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      return AppendNumber(out, static_cast<double>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return AppendNumber(out, static_cast<double>(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return AppendNumber(out, value.get<double>());
    case Json::value_t::string:
      return AppendString(out, value.get_ref<const std::string&>());
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        CV_RETURN_IF_ERROR(AppendValue(out, element, depth + 1));
      }
      out += ']';
      return {};
    }
    case Json::value_t::object:
      return AppendObject(out, value, depth);
    case Json::value_t::binary:
      return Error::New("binary values have no JSON form");
    case Json::value_t::discarded:
      break;
  }
  return Error::New("discarded JSON value");
}

// Builds the document from nlohmann's SAX events with every number as a double, refusing
// duplicate member names (the parser would silently keep the last one).
class DocumentBuilder {
 public:
  Json& document() { return document_; }
  const Error& error() const { return error_; }

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(std::int64_t value) { return Add(static_cast<double>(value)); }
  bool number_unsigned(std::uint64_t value) { return Add(static_cast<double>(value)); }
  bool number_float(double value, const std::string&) { return Add(value); }
  bool string(std::string& value) { return Add(std::move(value)); }
  bool binary(Json::binary_t&) { return Fail(Error::New("binary values have no JSON form")); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(std::string& name) {
    if (!open_.back().names.insert(name).second) {
      return Fail(Errorf("duplicate member name {}", Quote(name)));
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    return Fail(Error::New(ex.what()));
  }

 private:
  struct Container {
    Json* value;
    std::unordered_set<std::string> names;
  };

  bool Add(Json value) {
    Insert(std::move(value));
    return true;
  }
  // Places value at the current position and returns where it now lives. Only the innermost
  // open container ever grows, so the pointers kept for the outer ones stay valid.
  Json* Insert(Json value) {
    if (open_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[key_] = std::move(value));
  }
  bool Open(Json container) {
    open_.push_back({Insert(std::move(container)), {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  bool Fail(Error error) {
    error_ = std::move(error);
    return false;
  }

  Json document_;
  std::vector<Container> open_;
  std::string key_;
  Error error_;
};

}  // namespace

Result<std::string> Canonicalize(const nlohmann::ordered_json& value) {
  std::string out;
  CV_RETURN_IF_ERROR(AppendValue(out, value, 0));
  return out;
}

Error AppendCanonicalString(std::string& out, std::string_view text) {
  return AppendString(out, text);
}

Result<std::string> CanonicalizeText(std::string_view json_text) {
  DocumentBuilder builder;
  bool parsed = Json::sax_parse(json_text, &builder);
  if (!parsed) {
    Error cause = builder.error() ? builder.error() : Error::New("invalid JSON");
    return Wrap(cause, "parsing JSON");
  }
  return Canonicalize(builder.document());
}

}  // namespace cv::base
