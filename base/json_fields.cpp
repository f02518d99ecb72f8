#include "base/json_fields.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/json.h"
#include "base/strings.h"

namespace cv::base {

JsonFieldError::JsonFieldError(std::string path, std::string cause)
    : path_(std::move(path)),
      cause_(std::move(cause)),
      what_("field " + Quote(path_) + ": " + cause_) {}

JsonFieldError JsonFieldError::Under(std::string_view segment) const {
  std::string path(segment);
  if (!path_.starts_with('[')) path += '.';
  path += path_;
  return JsonFieldError(std::move(path), cause_);
}

namespace detail {
namespace {

[[noreturn]] void WrongType(std::string_view want, const Json& j) {
  throw std::runtime_error(fmt::format("type must be {}, but is {}", want, j.type_name()));
}

}  // namespace

bool IsEmptyJson(const Json& j) {
  return j.is_null() || (j.is_structured() && j.empty()) ||
         (j.is_string() && j.get_ref<const std::string&>().empty());
}

Json& Member(Json& object, std::string_view key) { return object[std::string(key)]; }

Json& Append(Json& array) { return array.emplace_back(); }

void SetNull(Json& j) { j = nullptr; }
void SetObject(Json& j) { j = Json::object(); }
void SetArray(Json& j) { j = Json::array(); }
void SetBool(Json& j, bool value) { j = value; }
void SetInt(Json& j, std::int64_t value) { j = value; }
void SetUint(Json& j, std::uint64_t value) { j = value; }

void SetNumber(Json& j, double value) {
  // Below 2^53 every whole double converts to an integer exactly.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < kExactIntegers) {
    j = static_cast<std::int64_t>(value);
  } else {
    j = value;
  }
}

void SetFloat(Json& j, float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof(text) - 1, value);
  if (ec != std::errc()) return SetNumber(j, value);
  *end = '\0';
  SetNumber(j, std::strtod(text, nullptr));
}

void SetString(Json& j, std::string_view value) { j = std::string(value); }
void SetJson(Json& j, const Json& value) { j = value; }

void Merge(Json& object, void (*encode)(Json&, const void*), const void* record) {
  Json fields;
  encode(fields, record);
  for (auto& [key, value] : fields.items()) object[key] = std::move(value);
}

bool IsNull(const Json& j) { return j.is_null(); }

void CheckRecord(const Json& j) {
  if (!j.is_object() && !j.is_null()) WrongType("object", j);
}

const Json* Find(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool ReadBool(const Json& j) {
  if (!j.is_boolean()) WrongType("boolean", j);
  return j.get<bool>();
}

std::int64_t ReadInt(const Json& j, std::int64_t min, std::int64_t max) {
  if (Error err = CheckInteger(j, min, static_cast<std::uint64_t>(max))) {
    throw std::runtime_error(err.Message());
  }
  return j.get<std::int64_t>();
}

std::uint64_t ReadUint(const Json& j, std::uint64_t max) {
  if (Error err = CheckInteger(j, 0, max)) throw std::runtime_error(err.Message());
  return j.get<std::uint64_t>();
}

double ReadNumber(const Json& j) {
  if (!j.is_number()) WrongType("number", j);
  return j.get<double>();
}

const std::string& ReadString(const Json& j) {
  if (!j.is_string()) WrongType("string", j);
  return j.get_ref<const std::string&>();
}

std::size_t ArraySize(const Json& j) {
  if (!j.is_array()) WrongType("array", j);
  return j.size();
}

const Json& Element(const Json& array, std::size_t index) { return array[index]; }

void ForEachMember(const Json& j,
                   void (*read)(void* context, const std::string& key, const Json& value),
                   void* context) {
  if (!j.is_object()) WrongType("object", j);
  for (const auto& [key, value] : j.items()) read(context, key, value);
}

void RethrowUnder(std::string_view segment) {
  try {
    throw;
  } catch (const JsonFieldError& e) {
    throw e.Under(segment);
  } catch (const std::exception& e) {
    throw JsonFieldError(std::string(segment), DecodeError(e).Message());
  }
}

void RethrowUnderIndex(std::size_t index) { RethrowUnder(fmt::format("[{}]", index)); }

}  // namespace detail
}  // namespace cv::base
