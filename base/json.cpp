#include "base/json.h"

#include <fmt/format.h>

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

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(std::string(WithoutExceptionTag(e.what())));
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
