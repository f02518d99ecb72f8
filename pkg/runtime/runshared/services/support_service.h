// SupportService: delivery of a support request with its diagnostics report to the controller,
// offered by the support component in the Context's Support slot; and SupportError, the failure
// of every support delivery, whose code tells the caller what happened. Calls block until
// answered or ctx ends.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace cv::runshared {

using SupportErrorCode = std::string;
inline constexpr std::string_view kSupportDeliveryTimeout = "support_delivery_timeout";
inline constexpr std::string_view kSupportDeliveryUnavailable = "support_delivery_unavailable";
inline constexpr std::string_view kSupportDeliveryRateLimited = "support_delivery_rate_limited";
inline constexpr std::string_view kSupportDeliveryNotSupported = "support_delivery_not_supported";
inline constexpr std::string_view kSupportDeliveryFailed = "support_delivery_failed";
inline constexpr std::string_view kDiagnosticsTooLarge = "diagnostics_too_large";

// Found in a failure chain with Error::As<SupportError>().
class SupportError final : public base::ErrorPayload {
 public:
  SupportError(SupportErrorCode code, bool retryable, std::string message, base::Error cause = {});

  // The error value that carries a new SupportError.
  static base::Error New(SupportErrorCode code, bool retryable, std::string message,
                         base::Error cause = {});

  const SupportErrorCode& Code() const { return code_; }
  bool Retryable() const { return retryable_; }
  // The message when set, else the cause's text, else the code word.
  std::string Message() const override;
  std::span<const base::Error> Causes() const override;

 private:
  SupportErrorCode code_;
  bool retryable_;
  std::string message_;
  base::Error cause_;
};

struct SupportRequest {
  std::string id;  // chosen by the caller
  std::string title;
  std::string customer_email;
  std::string text;  // the user's message
  base::Time generated_at;
  base::Bytes report;  // the diagnostics report
};

// {"id", "sentAt"}: the controller's echo of the request id and its time of sending.
struct SupportSubmission {
  std::string id;
  base::Time sent_at;

  friend bool operator==(const SupportSubmission&, const SupportSubmission&) = default;
};

void to_json(base::Json& j, const SupportSubmission& v);
void from_json(const base::Json& j, SupportSubmission& v);

class SupportService {
 public:
  virtual ~SupportService() = default;
  // Every failure is a SupportError.
  virtual base::Result<SupportSubmission> SendSupportDiagnostics(const base::Context& ctx,
                                                                 const SupportRequest& request) = 0;
};

}  // namespace cv::runshared
