#include "pkg/networkinventory/error.h"

#include <memory>
#include <utility>

#include "base/json_fields.h"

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
  base::JsonWriter writer(json);
  writer.Field("code", error.code());
  writer.Field("retryable", error.retryable());
}

void from_json(const base::Json& json, Error& error) {
  ErrorCode code;
  bool retryable = false;
  base::JsonReader reader(json);
  reader.Field("code", code);
  reader.Field("retryable", retryable);
  error = Error(std::move(code), retryable);
}

}  // namespace cv::networkinventory
