#include "pkg/networkinventory/error.h"

#include <memory>
#include <utility>

#include "base/json.h"

namespace cv::networkinventory {

Error::Error(ErrorCode code, bool retryable, std::string message, base::Error cause)
    : code_(std::move(code)),
      retryable_(retryable),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

std::string Error::Message() const {
  if (!message_.empty()) return message_;
  if (cause_) return cause_.Message();
  return code_;
}

std::span<const base::Error> Error::Causes() const {
  if (!cause_) return {};
  return {&cause_, 1};
}

base::Error NewError(ErrorCode code, bool retryable, std::string message, base::Error cause) {
  return base::Error::From(
      std::make_shared<Error>(std::move(code), retryable, std::move(message), std::move(cause)));
}

void to_json(base::Json& json, const Error& error) {
  json = base::Json{{"code", error.code()}, {"retryable", error.retryable()}};
}

void from_json(const base::Json& json, Error& error) {
  // Missing or null members read as empty, as for the other records.
  base::Result<std::optional<ErrorCode>> code = base::GetOptional<ErrorCode>(json, "code");
  if (!code.ok()) throw base::Json::other_error::create(501, code.error().Message(), &json);
  base::Result<std::optional<bool>> retryable = base::GetOptional<bool>(json, "retryable");
  if (!retryable.ok()) {
    throw base::Json::other_error::create(501, retryable.error().Message(), &json);
  }
  error = Error(code->value_or(""), retryable->value_or(false));
}

}  // namespace cv::networkinventory
