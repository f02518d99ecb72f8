#include "pkg/runtime/runshared/support_service.h"

namespace cv::runshared {

SupportError::SupportError(SupportErrorCode code, bool retryable, std::string message,
                           base::Error cause)
    : code_(std::move(code)),
      retryable_(retryable),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

base::Error SupportError::New(SupportErrorCode code, bool retryable, std::string message,
                              base::Error cause) {
  return base::Error::From(std::make_shared<const SupportError>(
      std::move(code), retryable, std::move(message), std::move(cause)));
}

std::string SupportError::Message() const {
  if (!message_.empty()) return message_;
  if (cause_) return cause_.Message();
  return code_;
}

std::span<const base::Error> SupportError::Causes() const {
  if (!cause_) return {};
  return std::span<const base::Error>(&cause_, 1);
}

void to_json(base::Json& j, const SupportSubmission& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["sentAt"] = v.sent_at;
}

void from_json(const base::Json& j, SupportSubmission& v) {
  v = {};
  v.id = j.at("id").get<std::string>();
  v.sent_at = j.at("sentAt").get<base::Time>();
}

}  // namespace cv::runshared
