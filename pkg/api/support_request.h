// The body checks and the error answers of the support submission route.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "pkg/api/http_types.h"

namespace cv::api {

// The largest body of a submission.
inline constexpr std::size_t kSupportBodyLimit = 131072;

// The body of a submission as sent: a client leaves out empty members, the route reads them as
// empty.
struct SupportDiagnosticsRequest {
  std::string title;
  std::string customer_email;
  std::string text;
};
void to_json(base::Json& j, const SupportDiagnosticsRequest& v);
void from_json(const base::Json& j, SupportDiagnosticsRequest& v);

struct SupportFields {
  std::string title;           // trimmed
  std::string customer_email;  // trimmed
  std::string text;
};

// Unicode code points of UTF-8 text; each byte that starts no valid sequence counts as one.
std::size_t CountCodePoints(std::string_view text);

// The checked fields of a submission body, or the refusal's text.
base::Result<SupportFields> DecodeSupportDiagnosticsRequest(std::string_view body);

// The answer of a failed submission: a SupportError's code with its status (502 for codes not
// listed), anything else 502 "support_delivery_failed".
void WriteSupportDiagnosticsError(Response& res, const base::Error& err);

}  // namespace cv::api
