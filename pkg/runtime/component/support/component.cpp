#include "pkg/runtime/component/support/component.h"

#include <memory>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::component::support {
namespace {

using runshared::SupportError;

struct DiagnosticsParams {
  std::string v = "1.0";
  std::string id;
  std::string title;
  std::string customer_email;
  std::string text;
  std::string generated_at;
  std::optional<std::string> report;
};

template <class V>
void Fields(V& v, base::RecordOf<DiagnosticsParams> auto& r) {
  v.Field("v", r.v);
  v.Field("id", r.id);
  v.OmitEmpty("title", r.title);
  v.OmitEmpty("customerEmail", r.customer_email);
  v.OmitEmpty("text", r.text);
  v.Field("generatedAt", r.generated_at);
  v.Field("report", r.report);
}
CV_DEFINE_TO_JSON(DiagnosticsParams)

// The result with "sentAt" as text, parsed on its own so that its failure has a name.
struct DeliveryResult {
  std::string id;
  std::string sent_at;
};

template <class V>
void Fields(V& v, base::RecordOf<DeliveryResult> auto& r) {
  v.Field("id", r.id);
  v.Field("sentAt", r.sent_at);
}
CV_DEFINE_FROM_JSON(DeliveryResult)

}  // namespace

msg::RawMessage SupportDiagnosticsParams(const runshared::SupportRequest& request) {
  DiagnosticsParams params{.id = request.id,
                           .title = request.title,
                           .customer_email = request.customer_email,
                           .text = request.text,
                           .generated_at = base::FormatRFC3339Nano(request.generated_at.UTC()),
                           .report = std::nullopt};
  if (!request.report.empty()) params.report = base::Base64Encode(request.report);
  return base::Json(params);
}

base::Error MapDeliveryError(const base::Context& call, const base::Error& err) {
  auto fail = [&err](std::string_view code, bool retryable, const char* message) {
    return SupportError::New(std::string(code), retryable, message, err);
  };
  const base::Error ended = call.Err();
  if (err.Is(base::DeadlineExceeded) || ended.Is(base::DeadlineExceeded)) {
    return fail(runshared::kSupportDeliveryTimeout, true, "support delivery timed out");
  }
  if (err.Is(base::Canceled) || ended.Is(base::Canceled)) {
    return fail(runshared::kSupportDeliveryUnavailable, true, "support delivery was cancelled");
  }
  const uplink::RPCError* rpc = err.As<uplink::RPCError>();
  if (rpc == nullptr) {
    return fail(runshared::kSupportDeliveryFailed, true, "support delivery failed");
  }
  if (rpc->code == uplink::kCodeTimeout) {
    return fail(runshared::kSupportDeliveryTimeout, true, "support delivery timed out");
  }
  if (rpc->code == "rate_limited") {
    return fail(runshared::kSupportDeliveryRateLimited, true, "support delivery is rate limited");
  }
  if (rpc->code == uplink::kCodeMethodNotFound) {
    return fail(runshared::kSupportDeliveryNotSupported, false,
                "controller does not support diagnostics delivery");
  }
  if (rpc->code == uplink::kCodeDestinationOffline) {
    return fail(runshared::kSupportDeliveryUnavailable, true, "controller uplink is unavailable");
  }
  return fail(runshared::kSupportDeliveryFailed, rpc->retryable,
              "controller could not send the support email");
}

Component::Component(std::shared_ptr<runshared::Context> context)
    : ComponentBase(std::move(context), "Support", EmptyState()) {}

base::Error Component::Setup() {
  context().support.Fill(shared_from_this());
  return {};
}

void Component::Cleanup() {
  std::shared_ptr<Component> self = weak_from_this().lock();
  if (self) context().support.ClearIfMine(self);
}

base::Result<runshared::SupportSubmission> Component::SendSupportDiagnostics(
    const base::Context& ctx, const runshared::SupportRequest& request) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kDeliveryTimeout);
  struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  const msg::RawMessage params = SupportDiagnosticsParams(request);
  // What the connection will write: text that cannot be encoded fails here.
  if (base::Result<std::string> text = base::DumpJson(*params); !text.ok()) {
    return SupportError::New(std::string(runshared::kSupportDeliveryFailed), false,
                             "encoding support request", text.error());
  }
  base::Result<msg::RawMessage> raw = CallUplinkWithOptions(call_ctx, kMethodSupportDiagnostics,
                                                            params, {.timeout = kDeliveryTimeout});
  if (!raw.ok()) return MapDeliveryError(call_ctx, raw.error());

  base::Result<DeliveryResult> result = base::Decode<DeliveryResult>(raw->value_or(base::Json()));
  if (!result.ok()) {
    return SupportError::New(std::string(runshared::kSupportDeliveryFailed), true,
                             "decoding support response", result.error());
  }
  if (result->id != request.id) {
    return SupportError::New(std::string(runshared::kSupportDeliveryFailed), true,
                             "controller returned a mismatched diagnostics identifier");
  }
  base::Result<base::Time> sent_at = base::ParseRFC3339(result->sent_at);
  if (!sent_at.ok()) {
    return SupportError::New(std::string(runshared::kSupportDeliveryFailed), true,
                             "decoding support submission timestamp", sent_at.error());
  }
  return runshared::SupportSubmission{.id = request.id, .sent_at = sent_at->UTC()};
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return MakeComponent<Component>(std::move(context));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("Support", {},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::support
