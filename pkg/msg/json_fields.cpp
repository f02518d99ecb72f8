#include "pkg/msg/json_fields.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/strings.h"

namespace cv::msg::internal {

FieldError::FieldError(std::string path, std::string cause)
    : path_(std::move(path)),
      cause_(std::move(cause)),
      what_("field " + base::Quote(path_) + ": " + cause_) {}

FieldError FieldError::Under(std::string_view segment) const {
  std::string path(segment);
  if (!path_.starts_with('[')) path += '.';
  path += path_;
  return FieldError(std::move(path), cause_);
}

void RethrowUnder(std::string_view segment) {
  try {
    throw;
  } catch (const FieldError& e) {
    throw e.Under(segment);
  } catch (const std::exception& e) {
    throw FieldError(std::string(segment), base::detail::DecodeError(e).Message());
  }
}

base::Json NumberJson(double value) {
  // Below 2^53 every whole double converts to an integer exactly.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < kExactIntegers) {
    return base::Json(static_cast<std::int64_t>(value));
  }
  return base::Json(value);
}

base::Json FloatJson(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof(text) - 1, value);
  if (ec != std::errc()) return NumberJson(value);
  *end = '\0';
  return NumberJson(std::strtod(text, nullptr));
}

double ReadNumber(const base::Json& j) {
  if (!j.is_number()) {
    throw std::runtime_error(fmt::format("type must be number, but is {}", j.type_name()));
  }
  return j.get<double>();
}

Reader::Reader(const base::Json& j) : j_(j) {
  if (!j.is_object() && !j.is_null()) {
    throw std::runtime_error(fmt::format("type must be object, but is {}", j.type_name()));
  }
}

}  // namespace cv::msg::internal
