// Calls in both directions: the node's calls with their watchers, the controller's calls and the
// node's replies, cancellation, and what a lost connection does to them.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/io_errors.h"
#include "base/json.h"
#include "base/time.h"
#include "pkg/uplink/rpc_error.h"
#include "pkg/uplink/websocket/session.h"
#include "pkg/utils/uuid.h"

namespace cv::websocket {
namespace {

void Deliver(const base::ChanPtr<uplink::RPCResult>& response, uplink::RPCResult result) {
  if (response) response->TrySend(std::move(result));  // a full queue loses the result
}

uplink::RPCResult ErrorResult(uplink::RPCError err) { return {std::nullopt, std::move(err)}; }

std::size_t JsonBytes(const msg::RawMessage& value) { return value ? value->dump().size() : 0; }

}  // namespace

void Session::DoRPCAction(const uplink::RPCAction& action) {
  if (const auto* call = std::get_if<uplink::RPCCallAction>(&action)) {
    DoRPCCall(*call);
  } else if (const auto* reply = std::get_if<uplink::RPCReplyAction>(&action)) {
    DoRPCReply(*reply);
  }
}

void Session::RejectRPCAction(const uplink::RPCAction& action) {
  if (const auto* call = std::get_if<uplink::RPCCallAction>(&action)) {
    Deliver(call->response, ErrorResult(uplink::DestinationOfflineError("Uplink is not up")));
  }
}

void Session::DoRPCCall(const uplink::RPCCallAction& call) {
  if (call.context.Done()) {
    Deliver(call.response, ErrorResult(uplink::TimeoutError("RPC call canceled before send")));
    return;
  }
  const std::string id = utils::NewUUID();
  msg::RPCEnvelope envelope;
  envelope.version = std::string(msg::kJSONRPCVersion);
  envelope.id = id;
  envelope.method = call.method;
  envelope.params = call.params;
  base::Result<std::string> bytes = base::DumpJson(envelope);
  if (!bytes.ok()) {
    Deliver(
        call.response,
        ErrorResult(uplink::InternalError(fmt::format("encoding RPC call: {}", bytes.error()))));
    return;
  }
  PendingCall& pending = pending_rpc_[id];
  pending.connection_id = connection_id_;
  pending.method = call.method;
  pending.response = call.response;
  pending.started_at = clock_->Now();

  // A connection that closed under the write answers its calls when its end is handled, so
  // such a call stays pending like one that was sent.
  base::Error err = SendMessageWithPrivacy(call.method, std::move(bytes).value(), true);
  if (err && !(base::Is(err, base::ErrNetClosed) && CurrentConnection())) {
    LogRPCOutcome(pending, 0, uplink::kCodeDestinationOffline);
    Deliver(pending.response, ErrorResult(uplink::DestinationOfflineError(
                                  fmt::format("sending RPC call: {}", err.Message()))));
    pending_rpc_.erase(id);
    return;
  }

  // The watcher: the caller's context, or the time-out, ends the call unless it completes first.
  const base::Duration timeout =
      call.timeout > base::Duration::zero() ? call.timeout : kDefaultCallTimeout;
  base::ExpirableContext deadline = base::WithExpiry(call.context);
  pending.cancel_deadline = deadline.cancel;
  pending.deadline_timer = clock_->AfterFunc(timeout, deadline.expire);
  std::weak_ptr<Session> weak = weak_from_this();
  const std::uint64_t connection_id = connection_id_;
  pending.watch =
      std::make_shared<base::DoneRegistration>(deadline.context.OnDone([weak, connection_id, id] {
        if (auto self = weak.lock()) {
          self->Post(std::make_shared<EventRPCContextCanceled>(connection_id, id));
        }
      }));
}

void Session::CompleteCall(PendingCall& call) {
  if (call.watch) call.watch->Reset();
  if (call.deadline_timer) call.deadline_timer->Stop();
  if (call.cancel_deadline) call.cancel_deadline();
}

void Session::CancelRPC(std::uint64_t connection_id, const std::string& id) {
  auto found = pending_rpc_.find(id);
  if (found == pending_rpc_.end() || found->second.connection_id != connection_id) return;
  base::Json params = {{"id", id}};
  if (auto bytes = MarshalMessage("$/cancelRequest", params)) {
    SendMessageWithPrivacy("$/cancelRequest", std::move(*bytes), true).IgnoreError();  // logged
  }
  PendingCall call = std::move(found->second);
  pending_rpc_.erase(found);
  CompleteCall(call);
  LogRPCOutcome(call, 0, uplink::kCodeTimeout);
  Deliver(call.response, ErrorResult(uplink::TimeoutError("RPC call canceled")));
}

void Session::CancelAllRPC(const std::string& reason) {
  std::map<std::string, PendingCall> calls = std::move(pending_rpc_);
  pending_rpc_.clear();
  for (auto& [id, call] : calls) {
    CompleteCall(call);
    LogRPCOutcome(call, 0, uplink::kCodeDestinationOffline);
    Deliver(call.response, ErrorResult(uplink::DestinationOfflineError(reason)));
  }
  inbound_rpc_.clear();
}

void Session::HandleRPCResponse(std::uint64_t connection_id, const msg::RPCEnvelope& envelope) {
  auto found = pending_rpc_.find(envelope.id);
  if (found == pending_rpc_.end() || found->second.connection_id != connection_id ||
      connection_id != connection_id_) {
    return;
  }
  PendingCall call = std::move(found->second);
  pending_rpc_.erase(found);
  CompleteCall(call);
  if (envelope.error) {
    std::string code;
    bool retryable = false;
    if (envelope.error->data && envelope.error->data->is_object()) {
      const base::Json& data = *envelope.error->data;
      if (auto it = data.find("code"); it != data.end() && it->is_string()) {
        code = it->get<std::string>();
      }
      if (auto it = data.find("retryable"); it != data.end() && it->is_boolean()) {
        retryable = it->get<bool>();
      }
    }
    if (code.empty() && envelope.error->code == uplink::kJSONRPCMethodNotFound) {
      code = std::string(uplink::kCodeMethodNotFound);
    }
    if (code.empty()) {
      code = std::string(uplink::kCodeInternal);
      retryable = true;
    }
    LogRPCOutcome(call, JsonBytes(envelope.error->data), code);
    Deliver(call.response, ErrorResult(uplink::RPCError(static_cast<int>(envelope.error->code),
                                                        code, retryable, envelope.error->message)));
    return;
  }
  LogRPCOutcome(call, JsonBytes(envelope.result), "success");
  Deliver(call.response, uplink::RPCResult{envelope.result, std::nullopt});
}

void Session::HandleRPCRequest(const EventRPCRequestReceived& request) {
  if (request.connection_id != connection_id_) return;
  if (!utils::ParseUUID(request.id).ok()) {
    inbound_rpc_[request.id] = request.connection_id;
    uplink::RPCReplyAction reply;
    reply.connection_id = request.connection_id;
    reply.id = request.id;
    reply.error = uplink::InvalidRequestIDError();
    DoRPCReply(reply);
    return;
  }
  if (inbound_rpc_.contains(request.id)) {
    log_.Warn("Discarding duplicate inbound JSON-RPC request ID");
    return;
  }
  inbound_rpc_[request.id] = request.connection_id;
  uplink::RPCRequest call;
  call.connection_id = request.connection_id;
  call.id = request.id;
  call.method = request.method;
  call.params = request.params;
  notifier_.Notify(uplink::NotificationRPCRequest{std::move(call)});
}

void Session::DoRPCReply(const uplink::RPCReplyAction& reply) {
  auto found = inbound_rpc_.find(reply.id);
  if (found == inbound_rpc_.end()) return;
  if (found->second != reply.connection_id || found->second != connection_id_) return;
  inbound_rpc_.erase(found);
  msg::RPCEnvelope envelope;
  envelope.version = std::string(msg::kJSONRPCVersion);
  envelope.id = reply.id;
  if (reply.error) {
    msg::RPCError wire;
    wire.code = reply.error->json_rpc_code;
    wire.message = reply.error->message;
    wire.data = base::Json{{"code", reply.error->code}, {"retryable", reply.error->retryable}};
    envelope.error = std::move(wire);
  } else {
    envelope.result = reply.result ? reply.result : msg::RawMessage(base::Json(nullptr));
  }
  base::Result<std::string> bytes = base::DumpJson(envelope);
  if (!bytes.ok()) {
    log_.Warnf("Error building RPC response {}: {}", reply.id, bytes.error());
    return;
  }
  SendMessageWithPrivacy("RPC response", std::move(bytes).value(), true).IgnoreError();  // logged
}

void Session::HandleRPCCancellation(std::uint64_t connection_id, const std::string& id) {
  auto found = inbound_rpc_.find(id);
  if (found == inbound_rpc_.end() || found->second != connection_id) return;
  notifier_.Notify(uplink::NotificationRPCCancellation{uplink::RPCCancellation{connection_id, id}});
}

void Session::LogRPCOutcome(const PendingCall& call, std::size_t bytes, std::string_view outcome) {
  const base::Duration duration =
      call.started_at.IsZero() ? base::Duration::zero() : clock_->Now().Sub(call.started_at);
  log_.Debugf("RPC complete: method={} duration={} bytes={} outcome={}", call.method,
              base::FormatDuration(duration), bytes, outcome);
}

}  // namespace cv::websocket
