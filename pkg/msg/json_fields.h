// Field-by-field JSON conversion for the records of this package. Each record lists its fields
// once, in a Fields(visitor, record) function of its .cpp file; the Writer and the Reader below
// turn that one list into to_json and from_json, so the two can never disagree on keys or rules.
// Only this package's .cpp files include this header.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace cv::msg::internal {

// Lets one Fields function serve both the const record (writing) and the mutable one (reading).
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// A read failure with the path of the faulty field ("tunnelPeers[0].serial"). base::Decode
// catches it like any exception and keeps the text of what().
class FieldError : public std::exception {
 public:
  FieldError(std::string path, std::string cause);
  // The same failure seen one level up: segment "peers" over path "[0].serial" gives
  // "peers[0].serial", segment "[0]" over "serial" gives "[0].serial".
  FieldError Under(std::string_view segment) const;
  const std::string& path() const { return path_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string path_;
  std::string cause_;
  std::string what_;
};

// Rethrows the exception being handled as a FieldError one level up. Only call it from a catch
// block.
[[noreturn]] void RethrowUnder(std::string_view segment);

// Floating-point numbers in the form the controller exchanges: whole numbers without a fraction
// (16384, not 16384.0), and a 32-bit float as the shortest decimal that reads back as the same
// float (0.1f is 0.1, not 0.10000000149011612).
base::Json NumberJson(double value);
base::Json FloatJson(float value);
// The number as a double; an exception for anything that is not a number.
double ReadNumber(const base::Json& j);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
base::Json EncodeValue(const T& value) {
  if constexpr (base::detail::IsOptional<T>::value) {
    return value ? EncodeValue(*value) : base::Json(nullptr);
  } else if constexpr (std::is_same_v<T, float>) {
    return FloatJson(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return NumberJson(value);
  } else {
    return base::Json(value);
  }
}

template <class T>
void DecodeValue(const base::Json& j, T& out);

// The elements of an array (null reads as none). An element whose decoding fails with a
// FieldError is left out when skip(element, error) says so; any other failure ends the list.
template <class T, class Skip>
void DecodeList(const base::Json& j, std::vector<T>& out, Skip skip) {
  out.clear();
  if (j.is_null()) return;
  if (!j.is_array()) {
    throw std::runtime_error(fmt::format("type must be array, but is {}", j.type_name()));
  }
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    T element;
    try {
      DecodeValue(j[i], element);
    } catch (const FieldError& err) {
      if (skip(j[i], err)) continue;
      RethrowUnder(fmt::format("[{}]", i));
    } catch (const std::exception&) {
      RethrowUnder(fmt::format("[{}]", i));
    }
    out.push_back(std::move(element));
  }
}

template <class T>
void DecodeList(const base::Json& j, std::vector<T>& out) {
  DecodeList(j, out, [](const base::Json&, const FieldError&) { return false; });
}

// Null gives the empty value, except for an optional (absent) and a raw JSON value (kept as
// null); integers must be integral and in range.
template <class T>
void DecodeValue(const base::Json& j, T& out) {
  if constexpr (base::detail::IsOptional<T>::value) {
    if (j.is_null() && !std::is_same_v<typename T::value_type, base::Json>) {
      out.reset();
      return;
    }
    DecodeValue(j, out.emplace());
  } else if constexpr (std::is_same_v<T, base::Json>) {
    out = j;
  } else {
    if (j.is_null()) {
      out = T();
    } else if constexpr (IsVector<T>::value) {
      DecodeList(j, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      out = static_cast<T>(ReadNumber(j));
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      base::Result<T> value = base::Decode<T>(j);
      if (!value.ok()) throw std::runtime_error(value.error().Message());
      out = *value;
    } else {
      j.get_to(out);
    }
  }
}

// Writes the fields of one record into a JSON object.
class Writer {
 public:
  explicit Writer(base::Json& j) : j_(j) { j_ = base::Json::object(); }

  // Always written; a nullopt NullableList is written as null.
  template <class T>
  void Field(std::string_view key, const T& value) {
    j_[std::string(key)] = EncodeValue(value);
  }
  template <class T>
  void OmitEmpty(std::string_view key, const T& value) {
    if (!base::detail::IsEmptyValue(value)) Field(key, value);
  }
  // Written whenever present, even when empty.
  template <class T>
  void Optional(std::string_view key, const std::optional<T>& value) {
    if (value) Field(key, *value);
  }
  // The fields of the base record at this level: the derived record extends its JSON object.
  template <class Base>
  void Embed(const Base& record) {
    base::Json fields = record;
    for (auto& [key, value] : fields.items()) j_[key] = std::move(value);
  }

 private:
  base::Json& j_;
};

// Reads the fields of one record from a JSON object; null reads as an empty record. Absent keys
// leave the field at its default value.
class Reader {
 public:
  explicit Reader(const base::Json& j);

  template <class T>
  void Field(std::string_view key, T& value) {
    if (!j_.is_object()) return;
    auto it = j_.find(key);
    if (it == j_.end()) return;
    try {
      DecodeValue(*it, value);
    } catch (const std::exception&) {
      RethrowUnder(key);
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
  template <class Base>
  void Embed(Base& record) {
    if (j_.is_object()) j_.get_to(record);
  }

 private:
  const base::Json& j_;
};

}  // namespace cv::msg::internal

// Defines to_json and from_json of a record through the Fields function of its .cpp file.
#define CV_MSG_DEFINE_JSON(Type)                       \
  void to_json(::cv::base::Json& j, const Type& v) {   \
    ::cv::msg::internal::Writer writer(j);             \
    Fields(writer, v);                                 \
  }                                                    \
  void from_json(const ::cv::base::Json& j, Type& v) { \
    ::cv::msg::internal::Reader reader(j);             \
    Fields(reader, v);                                 \
  }
