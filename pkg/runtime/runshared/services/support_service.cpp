#include "pkg/runtime/runshared/services/support_service.h"

#include "base/json_fields.h"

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

namespace {

template <class V>
void Fields(V& v, base::RecordOf<SupportSubmission> auto& r) {
  v.Required("id", r.id);
  v.Required("sentAt", r.sent_at);
}

}  // namespace

CV_DEFINE_JSON(SupportSubmission)

}  // namespace cv::runshared
