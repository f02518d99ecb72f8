#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/route_helpers.h"
#include "pkg/api/support_request.h"
#include "pkg/diagnostics/email_address.h"

namespace cv::api {

template <class V>
void Fields(V& v, base::RecordOf<SupportDiagnosticsRequest> auto& r) {
  v.OmitEmpty("title", r.title);
  v.OmitEmpty("customerEmail", r.customer_email);
  v.OmitEmpty("text", r.text);
}
CV_DEFINE_JSON(SupportDiagnosticsRequest)

namespace {

constexpr std::array<KnownMember, 3> kSupportRequestMembers = {
    {{"title"}, {"customerEmail"}, {"text"}}};

}  // namespace

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    unsigned min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    unsigned value = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      value = value << 6 | (next & 0x3F);
    }
    valid = valid && value >= min && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    i += valid ? length : 1;  // an invalid byte counts as one
  }
  return count;
}

base::Result<SupportFields> DecodeSupportDiagnosticsRequest(std::string_view body) {
  SupportDiagnosticsRequest request;
  if (body.size() > kSupportBodyLimit || DecodeStrictJSON(body, kSupportRequestMembers, request)) {
    return base::Error::New("invalid JSON body");
  }
  SupportFields fields{.title = std::string(base::TrimSpace(request.title)),
                       .customer_email = std::string(base::TrimSpace(request.customer_email)),
                       .text = std::move(request.text)};
  if (CountCodePoints(fields.title) > 200) {
    return base::Error::New("title must not exceed 200 characters");
  }
  if (fields.title.find_first_of("\r\n") != std::string::npos) {
    return base::Error::New("title must not contain line breaks");
  }
  if (CountCodePoints(fields.customer_email) > 254) {
    return base::Error::New("customerEmail must not exceed 254 characters");
  }
  if (!fields.customer_email.empty() && !diagnostics::IsPlainEmailAddress(fields.customer_email)) {
    return base::Error::New("customerEmail must be a valid plain email address");
  }
  if (CountCodePoints(fields.text) > 20000) {
    return base::Error::New("text must not exceed 20000 characters");
  }
  return fields;
}

void WriteSupportDiagnosticsError(Response& res, const base::Error& err) {
  const auto* support = err.As<runshared::SupportError>();
  if (support == nullptr) {
    WriteError(res, 502, runshared::kSupportDeliveryFailed, err.Message());
    return;
  }
  static constexpr std::array<std::pair<std::string_view, int>, 6> kStatuses = {{
      {runshared::kDiagnosticsTooLarge, 413},
      {runshared::kSupportDeliveryTimeout, 504},
      {runshared::kSupportDeliveryUnavailable, 503},
      {runshared::kSupportDeliveryRateLimited, 429},
      {runshared::kSupportDeliveryNotSupported, 501},
      {runshared::kSupportDeliveryFailed, 502},
  }};
  int status = 502;
  for (const auto& [code, code_status] : kStatuses) {
    if (code == support->Code()) status = code_status;
  }
  WriteError(res, status, support->Code(), support->Message());
}

Handler HandleDiagnosticsGet(const RouteDeps& deps) {
  return [service = deps.diagnostics](Request& req, Response& res) {
    res.headers.Set("Cache-Control", "no-store");
    WriteSuccess(res, base::Json(service->Collect(req.ctx)));
  };
}

Handler HandleDiagnosticsSupportPost(const RouteDeps& deps) {
  return [service = deps.diagnostics](Request& req, Response& res) {
    res.headers.Set("Cache-Control", "no-store");
    base::Result<SupportFields> fields = DecodeSupportDiagnosticsRequest(req.body);
    if (!fields.ok()) {
      WriteError(res, 422, "invalid_argument", fields.error().Message());
      return;
    }
    base::Result<runshared::SupportSubmission> submission =
        service->Send(req.ctx, fields->title, fields->customer_email, fields->text);
    if (!submission.ok()) {
      WriteSupportDiagnosticsError(res, submission.error());
      return;
    }
    WriteSuccess(res, base::Json(*submission));
  };
}

}  // namespace cv::api
