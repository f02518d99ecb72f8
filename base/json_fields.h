// Field-by-field JSON mapping of records. A record lists its fields once, in a
// Fields(visitor, record) function of its .cpp file; JsonWriter and JsonReader turn that one list
// into to_json and from_json (CV_DEFINE_JSON), so the two never disagree on keys or rules:
//
//   template <class V>
//   void Fields(V& v, base::RecordOf<Device> auto& r) {
//     v.Field("id", r.id);             // always written
//     v.OmitEmpty("mac", r.mac);       // not written when empty
//     v.Optional("seenAt", r.seen_at); // a std::optional, written whenever present
//     v.Required("kind", r.kind);      // always written; reading fails when it is missing
//   }
//   CV_DEFINE_JSON(Device)          // or CV_DEFINE_TO_JSON for a record that is only written
//
// A record that is a table keyed by ids ({"<id>": {...}, ...}) lists its map as its only field:
// v.Entries(r.by_id).
//
// Conventions:
// - empty is "", 0, false, an empty list or map, nullopt, a null shared_ptr, JSON null, the zero
//   time, a zero duration; a present optional is written even when it holds an empty value, so an
//   empty list and a missing one stay apart;
// - lists are arrays, std::map<std::string, T> objects in key order, a nullopt inside a list or
//   map is null; a std::shared_ptr is written as what it points to, null when it has nothing; a
//   double that is a whole number has no fraction (16384, not 16384.0), a float is the shortest
//   decimal that reads back as the same float (0.1, not 0.10000000149011612);
// - reading: a record reads from an object or from null (an empty record); keys the record does
//   not list are ignored and a missing key leaves its field alone (a Required one fails); null
//   reads as absent for an optional and a shared_ptr (any other value goes to a new object, never
//   into the one shared), as the empty value for texts, numbers, booleans, lists, maps and times,
//   and through their own from_json for other values; integers must be integral numbers in range;
// - a read failure throws JsonFieldError with the path of the faulty field
//   ("tunnelPeers[0].serial"); base::Decode catches it and keeps its text as the Error.
// The header needs only nlohmann's json_fwd: the JSON work itself is compiled once, in
// json_fields.cpp. Include it from the .cpp file that defines the conversions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_fwd.h"

namespace cv::base {

class Time;
// Time <-> RFC 3339 text (defined in json.cpp). from_json throws nlohmann's exception on a
// non-string or malformed text; base::Decode and the reader turn it into an error.
void to_json(Json& j, const Time& t);
void from_json(const Json& j, Time& t);

// Lets one Fields function serve both the const record (writing) and the mutable one (reading).
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// A read failure with the path of the faulty field.
class JsonFieldError : public std::exception {
 public:
  JsonFieldError(std::string path, std::string cause);
  // The same failure seen one level up: segment "peers" over path "[0].serial" gives
  // "peers[0].serial", segment "[0]" over "serial" gives "[0].serial".
  JsonFieldError Under(std::string_view segment) const;
  const std::string& path() const { return path_; }
  // "field \"peers[0].serial\": type must be string, but is number"
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string path_;
  std::string cause_;
  std::string what_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

bool IsEmptyJson(const Json& j);

// The "empty" of the conventions above.
template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !value;
  } else if constexpr (std::is_same_v<T, Json>) {
    return IsEmptyJson(value);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return value == T{};
  } else if constexpr (requires { value.IsZero(); }) {
    return value.IsZero();  // base::Time
  } else if constexpr (requires { value.count(); }) {
    return value.count() == 0;  // durations
  } else {
    return std::empty(value);
  }
}

// The JSON operations the templates below need, compiled once in json_fields.cpp. The setters
// replace the value in place; Member and Append return the new null slot.
Json& Member(Json& object, std::string_view key);
Json& Append(Json& array);
void SetNull(Json& j);
void SetObject(Json& j);
void SetArray(Json& j);
void SetBool(Json& j, bool value);
void SetInt(Json& j, std::int64_t value);
void SetUint(Json& j, std::uint64_t value);
void SetNumber(Json& j, double value);
void SetFloat(Json& j, float value);
void SetString(Json& j, std::string_view value);
void SetJson(Json& j, const Json& value);
// The members of fields, which encode(fields, record) writes, added to object.
void Merge(Json& object, void (*encode)(Json&, const void*), const void* record);

// Readers throw on a value of the wrong type or range.
bool IsNull(const Json& j);
// Throws unless j is an object or null.
void CheckRecord(const Json& j);
// The member named key; nullptr when absent or when j is not an object.
const Json* Find(const Json& j, std::string_view key);
bool ReadBool(const Json& j);
std::int64_t ReadInt(const Json& j, std::int64_t min, std::int64_t max);
std::uint64_t ReadUint(const Json& j, std::uint64_t max);
double ReadNumber(const Json& j);
const std::string& ReadString(const Json& j);
std::size_t ArraySize(const Json& j);  // throws unless j is an array
const Json& Element(const Json& array, std::size_t index);
// Calls read(context, key, value) for each member; throws unless j is an object.
void ForEachMember(const Json& j,
                   void (*read)(void* context, const std::string& key, const Json& value),
                   void* context);

// Rethrows the exception being handled as a JsonFieldError one level up (any other exception
// becomes one, with its text). Only call it from a catch block.
[[noreturn]] void RethrowUnder(std::string_view segment);
[[noreturn]] void RethrowUnderIndex(std::size_t index);

template <class T>
void EncodeValue(Json& j, const T& value) {
  if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (value) {
      EncodeValue(j, *value);
    } else {
      SetNull(j);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    SetBool(j, value);
  } else if constexpr (std::is_same_v<T, float>) {
    SetFloat(j, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    SetNumber(j, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    SetInt(j, value);
  } else if constexpr (std::is_integral_v<T>) {
    SetUint(j, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    SetString(j, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    SetJson(j, value);
  } else if constexpr (IsVector<T>::value) {
    SetArray(j);
    for (const auto& element : value) EncodeValue(Append(j), element);
  } else if constexpr (IsTextMap<T>::value) {
    SetObject(j);
    for (const auto& [key, element] : value) EncodeValue(Member(j, key), element);
  } else {
    to_json(j, value);
  }
}

template <class T>
void DecodeValue(const Json& j, T& out);
template <class T>
void DecodeList(const Json& j, std::vector<T>& out);

template <class T>
void DecodeMap(const Json& j, std::map<std::string, T>& out) {
  out.clear();
  ForEachMember(
      j,
      [](void* context, const std::string& key, const Json& value) {
        auto& map = *static_cast<std::map<std::string, T>*>(context);
        try {
          DecodeValue(value, map[key]);
        } catch (const std::exception&) {
          RethrowUnder(key);
        }
      },
      &out);
}

// Texts, numbers, booleans, lists, maps and times read null as their empty value; a value with a
// conversion of its own reads null through it (a record as empty, a key as the all-zero key, a
// port range not at all).
template <class T>
inline constexpr bool kReadsNullAsEmpty =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Time> ||
    IsVector<T>::value || IsTextMap<T>::value;

template <class T>
void DecodeValue(const Json& j, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (IsNull(j) && !std::is_same_v<typename T::value_type, Json>) {
      out.reset();
    } else {
      DecodeValue(j, out.emplace());
    }
  } else if constexpr (IsSharedPtr<T>::value) {
    if (IsNull(j)) {
      out.reset();
    } else {
      auto value = std::make_shared<std::remove_const_t<typename T::element_type>>();
      DecodeValue(j, *value);
      out = std::move(value);
    }
  } else if constexpr (std::is_same_v<T, Json>) {
    SetJson(out, j);
  } else if constexpr (!kReadsNullAsEmpty<T>) {
    from_json(j, out);
  } else if (IsNull(j)) {
    out = T();
  } else if constexpr (IsVector<T>::value) {
    DecodeList(j, out);
  } else if constexpr (IsTextMap<T>::value) {
    DecodeMap(j, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = ReadBool(j);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(ReadNumber(j));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<T>(ReadInt(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(ReadUint(j, std::numeric_limits<T>::max()));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = ReadString(j);
  } else {
    from_json(j, out);  // a time
  }
}

template <class Base>
void EncodeAs(Json& j, const void* record) {
  to_json(j, *static_cast<const Base*>(record));
}

}  // namespace detail

// The elements of an array (null reads as none), for the from_json of a list type with a rule of
// its own: an element whose decoding fails with a JsonFieldError is left out when
// skip(element, error) says so; any other failure ends the list.
template <class T, class Skip>
void ReadJsonList(const Json& j, std::vector<T>& out, Skip skip) {
  out.clear();
  if (detail::IsNull(j)) return;
  const std::size_t size = detail::ArraySize(j);
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    T element;
    try {
      detail::DecodeValue(detail::Element(j, i), element);
    } catch (const JsonFieldError& err) {
      if (skip(detail::Element(j, i), err)) continue;
      detail::RethrowUnderIndex(i);
    } catch (const std::exception&) {
      detail::RethrowUnderIndex(i);
    }
    out.push_back(std::move(element));
  }
}

namespace detail {

template <class T>
void DecodeList(const Json& j, std::vector<T>& out) {
  ReadJsonList(j, out, [](const Json&, const JsonFieldError&) { return false; });
}

}  // namespace detail

// Writes the fields of one record into a JSON object.
class JsonWriter {
 public:
  explicit JsonWriter(Json& j) : j_(j) { detail::SetObject(j_); }

  // Always written; a nullopt is written as null.
  template <class T>
  void Field(std::string_view key, const T& value) {
    detail::EncodeValue(detail::Member(j_, key), value);
  }
  template <class T>
  void OmitEmpty(std::string_view key, const T& value) {
    if (!detail::IsEmptyValue(value)) Field(key, value);
  }
  // Written whenever present, even when empty.
  template <class T>
  void Optional(std::string_view key, const std::optional<T>& value) {
    if (value) Field(key, *value);
  }
  // Written as Field writes it; reading fails without it.
  template <class T>
  void Required(std::string_view key, const T& value) {
    Field(key, value);
  }
  // The fields of the base record at this level: the derived record extends its JSON object.
  template <class Base>
  void Embed(const Base& record) {
    detail::Merge(j_, &detail::EncodeAs<Base>, &record);
  }
  // One member per entry, in key order: the record is the map.
  template <class T>
  void Entries(const std::map<std::string, T>& map) {
    for (const auto& [key, value] : map) Field(key, value);
  }

 private:
  Json& j_;
};

// Reads the fields of one record from a JSON object.
class JsonReader {
 public:
  explicit JsonReader(const Json& j) : j_(j) { detail::CheckRecord(j_); }

  template <class T>
  void Field(std::string_view key, T& value) {
    const Json* member = detail::Find(j_, key);
    if (member == nullptr) return;
    try {
      detail::DecodeValue(*member, value);
    } catch (const std::exception&) {
      detail::RethrowUnder(key);
    }
  }
  template <class T>
  void OmitEmpty(std::string_view key, T& value) {
    Field(key, value);
  }
  template <class T>
  void Optional(std::string_view key, std::optional<T>& value) {
    Field(key, value);
  }
  // Throws "field \"key\": missing" when the key is absent.
  template <class T>
  void Required(std::string_view key, T& value) {
    if (detail::Find(j_, key) == nullptr) throw JsonFieldError(std::string(key), "missing");
    Field(key, value);
  }
  template <class Base>
  void Embed(Base& record) {
    from_json(j_, record);
  }
  // The map becomes the members of the object, none for null; a faulty value names its key.
  template <class T>
  void Entries(std::map<std::string, T>& map) {
    detail::DecodeValue(j_, map);
  }

 private:
  const Json& j_;
};

}  // namespace cv::base

// Defines to_json and from_json of a record through the Fields function of its .cpp file.
#define CV_DEFINE_JSON(Type)                           \
  CV_DEFINE_TO_JSON(Type)                              \
  void from_json(const ::cv::base::Json& j, Type& v) { \
    ::cv::base::JsonReader reader(j);                  \
    Fields(reader, v);                                 \
  }

// Defines only from_json, for a record that is read and never written (a request body).
#define CV_DEFINE_FROM_JSON(Type)                      \
  void from_json(const ::cv::base::Json& j, Type& v) { \
    ::cv::base::JsonReader reader(j);                  \
    Fields(reader, v);                                 \
  }

// Defines only to_json, for a record that is written and never read.
#define CV_DEFINE_TO_JSON(Type)                      \
  void to_json(::cv::base::Json& j, const Type& v) { \
    ::cv::base::JsonWriter writer(j);                \
    Fields(writer, v);                               \
  }
