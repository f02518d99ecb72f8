// JSON in the agent's conventions, on nlohmann ordered_json so objects keep their keys in the
// order the code sets them (a record's fields in declaration order):
// - times are RFC 3339 text with nanoseconds ("0001-01-01T00:00:00Z" for the zero time): to_json
//   and from_json for base::Time in base/json_fields.h, found by ADL;
// - durations are integer nanoseconds (base::Duration only: convert other std::chrono durations
//   first);
// - byte strings are standard base64 text. A plain Bytes would become an array of numbers, so byte
//   fields go through Base64Bytes or BytesToJson/BytesFromJson;
// - optional fields are omitted when empty: SetIfNotEmpty; read them with GetOptional;
// - maps with sorted keys: convert from a std::map (it iterates in key order).
// Reading never throws to the caller: Parse, Decode, GetField and GetOptional return errors.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "base/time.h"

// Durations are integer nanoseconds in JSON.
template <>
struct nlohmann::adl_serializer<std::chrono::nanoseconds> {
  template <class BasicJson>
  static void to_json(BasicJson& j, std::chrono::nanoseconds d) {
    j = d.count();
  }
  template <class BasicJson>
  static void from_json(const BasicJson& j, std::chrono::nanoseconds& d) {
    bool fits = j.is_number_integer() &&
                (!j.is_number_unsigned() ||
                 j.template get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      throw BasicJson::type_error::create(302, "duration must be an integer number of nanoseconds",
                                          &j);
    }
    d = std::chrono::nanoseconds(j.template get<std::int64_t>());
  }
};

namespace cv::base {

// Json itself is named in base/json_fwd.h, the conversions of Time in base/json_fields.h.

// The deepest nesting of arrays and objects that outside input may have (YAML collections too):
// nlohmann's copy, comparison and dump recurse once per level, as do the decoders built on them.
inline constexpr int kMaxNestingDepth = 128;

// The document in text; an error (never an exception) for malformed input, trailing garbage or
// nesting deeper than kMaxNestingDepth. The error reads "parse error at line L, column C: ..."
// and never quotes the text, which may hold secrets.
Result<Json> Parse(std::string_view text);

// The value that starts at text[pos] (after blanks), without reading what follows it: pos moves
// past the value. The errors are Parse's, with line and column counted in the whole text.
Result<Json> ParseValueAt(std::string_view text, std::size_t& pos);

namespace detail {
// The error of an exception thrown by nlohmann's conversions or by a record's reader or writer,
// without nlohmann's "[json.exception...]" tag.
Error DecodeError(const std::exception& e);
}  // namespace detail

// value as JSON text: one line (indent < 0) or that many spaces per level. An error (never an
// exception) when a text in it is not UTF-8.
Result<std::string> DumpJson(const Json& value, int indent = -1);

// value converted by its to_json; an error (never an exception) when the writer refuses it.
// The value is written into a finished Json: one converted in Json's constructor would leak what
// the writer had built when it throws.
template <class T>
Result<Json> EncodeJson(const T& value) {
  try {
    // Null and JSON values have constructors of their own, which take nothing from a serializer.
    if constexpr (std::is_null_pointer_v<T> || nlohmann::detail::is_basic_json<T>::value) {
      return Json(value);
    } else {
      Json json;
      Json::json_serializer<T, void>::to_json(json, value);
      return json;
    }
  } catch (const std::exception& e) {
    return detail::DecodeError(e);
  }
}

// value converted by its to_json and written as the DumpJson above writes it.
template <class T>
requires(!std::is_same_v<T, Json>) Result<std::string> DumpJson(const T& value, int indent = -1) {
  CV_ASSIGN_OR_RETURN(const Json json, EncodeJson(value));
  return DumpJson(json, indent);
}

// A byte string that is standard base64 text in JSON. JSON null reads as empty.
struct Base64Bytes {
  Bytes bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Base64Bytes&, const Base64Bytes&) = default;
};
void to_json(Json& j, const Base64Bytes& b);
void from_json(const Json& j, Base64Bytes& b);

// The same conversions for a bare byte string.
Json BytesToJson(std::span<const std::uint8_t> bytes);
Result<Bytes> BytesFromJson(const Json& j);

namespace detail {
// Whether j is an integer within [min, max]: floats (1.5, and 1.0 too) and out-of-range numbers
// are errors instead of being truncated.
Error CheckInteger(const Json& j, std::int64_t min, std::uint64_t max);
// The member named key; nullptr when absent; an error when j is not an object.
Result<const Json*> FindField(const Json& j, std::string_view key);
Error FieldError(std::string_view key, const Error& cause);
Error MissingField(std::string_view key);

}  // namespace detail

// j[key] = value unless value is empty (see detail::IsEmptyValue). A std::optional is written when
// it holds a value, even an empty one: it is a field that is either present or absent.
template <class T>
void SetIfNotEmpty(Json& j, std::string_view key, const T& value) {
  static_assert(!std::is_same_v<T, Bytes>, "byte strings are base64 text: use Base64Bytes");
  if (detail::IsEmptyValue(value)) return;
  if constexpr (detail::IsOptional<T>::value) {
    j[std::string(key)] = *value;
  } else {
    j[std::string(key)] = value;
  }
}
// String literals are text, not arrays of char.
inline void SetIfNotEmpty(Json& j, std::string_view key, const char* value) {
  if (value != nullptr) SetIfNotEmpty(j, key, std::string_view(value));
}

// j converted to T, or an error. Integers must be integral JSON numbers within T's range.
template <class T>
Result<T> Decode(const Json& j) {
  static_assert(!std::is_same_v<T, Bytes>, "byte strings are base64 text: use Base64Bytes");
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (Error err =
            detail::CheckInteger(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      return err;
    }
  }
  try {
    return j.template get<T>();
  } catch (const std::exception& e) {
    return detail::DecodeError(e);
  }
}

// The required member key of object j; the error names the key when it is missing or has the
// wrong type.
template <class T>
Result<T> GetField(const Json& j, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const Json* member, detail::FindField(j, key));
  if (member == nullptr) return detail::MissingField(key);
  Result<T> value = Decode<T>(*member);
  if (!value.ok()) return detail::FieldError(key, value.error());
  return value;
}

// The optional member key of object j: nullopt when absent or null; an error naming the key when
// it has the wrong type.
template <class T>
Result<std::optional<T>> GetOptional(const Json& j, std::string_view key) {
  CV_ASSIGN_OR_RETURN(const Json* member, detail::FindField(j, key));
  if (member == nullptr || member->is_null()) return std::optional<T>();
  Result<T> value = Decode<T>(*member);
  if (!value.ok()) return detail::FieldError(key, value.error());
  return std::optional<T>(std::move(value).value());
}

}  // namespace cv::base
