// Incoming messages and the notifications the uplink sends on its own account.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "pkg/msg/envelope.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/uplink/websocket/masking.h"
#include "pkg/uplink/websocket/session.h"

namespace cv::websocket {
namespace {

struct CancelParams {
  std::string id;
};

// The params of a notification as record T, or the warning and none.
template <class T>
std::optional<T> UnmarshalParams(const logging::Logger& log, std::string_view method,
                                 const base::Json& params) {
  base::Result<T> decoded = params.is_object()
                                ? base::Decode<T>(params)
                                : base::Result<T>(base::Error::New("params must be an object"));
  if (!decoded.ok()) {
    log.Warnf("Error parsing incoming {}: {}", method, decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

bool IsDebugOrFiner(const logging::Logger& log) {
  return log.CurrLevel().Get() <= logging::kDebugLevel.Get();
}

}  // namespace

void Session::LogBody(std::string_view text) const {
  log_.LogJson(logging::kTraceLevel, MaskedBody(text));
}

void Session::HandleReceivedMessage(std::uint64_t connection_id, std::string_view text) {
  base::Result<base::Json> json = base::Parse(text);
  base::Result<msg::RPCEnvelope> envelope = json.ok()
                                                ? base::Decode<msg::RPCEnvelope>(*json)
                                                : base::Result<msg::RPCEnvelope>(json.error());
  if (!envelope.ok()) {
    log_.Warn("Error parsing incoming JSON-RPC header");
    return;
  }
  if (envelope->version != msg::kJSONRPCVersion) {
    log_.Warnf("Error processing incoming message of version {}", envelope->version);
    return;
  }
  if (envelope->id.empty()) {
    if (envelope->method == "$/cancelRequest") {
      if (!envelope->params) return;
      base::Result<base::Json> id = base::GetField<base::Json>(*envelope->params, "id");
      if (!id.ok() || !id->is_string() || id->get<std::string>().empty()) return;
      Post(std::make_shared<EventRPCCancelReceived>(connection_id, id->get<std::string>()));
      return;
    }
    base::Result<msg::RpcNotification> notification = base::Decode<msg::RpcNotification>(*json);
    if (!notification.ok()) {
      log_.Warn("Error parsing incoming notification header");
      return;
    }
    if (notification->version != msg::kJSONRPCVersion) {
      log_.Warnf("Error processing incoming message of version {}", notification->version);
      return;
    }
    const std::string& method = notification->method;
    if (IsDebugOrFiner(log_)) {
      log_.Debugf("Rx: {}", method);
      LogBody(text);
    }
    if (method == "Request") {
      if (auto params =
              UnmarshalParams<msg::RequestParams>(log_, method, notification->params_data)) {
        Post(std::make_shared<EventRequestReceived>(std::move(*params)));
      }
    } else if (method == "Welcome") {
      if (auto params =
              UnmarshalParams<msg::WelcomeParams>(log_, method, notification->params_data)) {
        Post(std::make_shared<EventWelcomeReceived>(std::move(*params)));
      }
    } else if (method == "ServerHello") {
      Post(std::make_shared<fsm::EventSimple>(kEventServerHelloReceived));
    } else if (method == "Wait") {
      Post(std::make_shared<fsm::EventSimple>(kEventWaitReceived));
    } else {
      log_.Warnf("Device agent cannot handle incoming {}", method);
    }
    return;
  }
  if (!envelope->method.empty()) {
    log_.Debugf("Rx RPC: {}", envelope->method);
    Post(std::make_shared<EventRPCRequestReceived>(connection_id, envelope->id, envelope->method,
                                                   envelope->params));
  } else if (envelope->error || envelope->result) {
    log_.Debug("Rx RPC response");
    Post(std::make_shared<EventRPCResponseReceived>(connection_id, std::move(*envelope)));
  } else {
    log_.Warn("Invalid JSON-RPC response envelope");
  }
}

template <class Params>
std::optional<std::string> Session::MarshalMessage(std::string_view method, const Params& params) {
  base::Result<base::Json> params_json = base::EncodeJson(params);
  if (!params_json.ok()) {
    log_.Warnf("Error building {} parameters: {}", method, params_json.error());
    return std::nullopt;
  }
  msg::RpcNotification notification{std::string(msg::kJSONRPCVersion), std::string(method),
                                    std::move(params_json).value()};
  base::Result<std::string> text = base::DumpJson(notification);
  if (!text.ok()) {
    log_.Warnf("Error building {}: {}", method, text.error());
    return std::nullopt;
  }
  return std::move(text).value();
}

void Session::SendClientHello() {
  state_machine_->LogAction("Send Client Hello");
  msg::ClientHelloParams params{std::string(msg::kParamsVersion), context_->manifest.serial,
                                context_->manifest.model, connection_mode_};
  if (auto bytes = MarshalMessage("ClientHello", params)) {
    SendMessageWithPrivacy("ClientHello", std::move(*bytes), false).IgnoreError();  // logged
  }
}

void Session::DoSendUnregister() {
  state_machine_->LogAction("Send Unregister");
  msg::UnregisterParams params{std::string(msg::kParamsVersion)};
  if (auto bytes = MarshalMessage("Unregister", params)) {
    SendMessageWithPrivacy("Unregister", std::move(*bytes), false).IgnoreError();  // logged
  }
}

void Session::DoSendReport(const msg::Report& report, bool forced) {
  state_machine_->LogAction("Send Report");
  if (!forced && report == last_report_) return;
  msg::ReportParams params{std::string(msg::kParamsVersion), report};
  std::optional<std::string> bytes = MarshalMessage("Report", params);
  if (!bytes) return;
  last_report_ = report;
  SendMessageWithPrivacy("Report", std::move(*bytes), false).IgnoreError();  // logged
}

void Session::DoSendStatus(const msg::Status& status) {
  ++status_count_;
  msg::StatusParams params{std::string(msg::kParamsVersion), status_count_, status};
  if (auto bytes = MarshalMessage("Status", params)) {
    SendMessageWithPrivacy("Status", std::move(*bytes), false).IgnoreError();  // logged
  }
}

}  // namespace cv::websocket
