// The uplink state machine's events. Simple events are fsm::EventSimple with these names.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/fsm/event.h"
#include "pkg/msg/envelope.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/msg/report.h"
#include "pkg/msg/status.h"
#include "pkg/uplink/rpc.h"

namespace cv::websocket {

inline constexpr char kEventStartRequest[] = "Start Request";
inline constexpr char kEventStopRequest[] = "Stop Request";
inline constexpr char kEventUnregisterRequest[] = "Unregister Request";
inline constexpr char kEventDisconnected[] = "Disconnected";
inline constexpr char kEventServerHelloReceived[] = "Server Hello Received";
inline constexpr char kEventWaitReceived[] = "Wait Received";
inline constexpr char kEventWelcomeReceived[] = "Welcome Received";
inline constexpr char kEventSystemReady[] = "System Ready";
inline constexpr char kEventRequestReceived[] = "Request Received";
inline constexpr char kEventReportRequest[] = "Report Request";
inline constexpr char kEventStatusRequest[] = "Status Request";
inline constexpr char kEventRPCAction[] = "RPC Action";
inline constexpr char kEventRPCRequestReceived[] = "RPC Request Received";
inline constexpr char kEventRPCResponseReceived[] = "RPC Response Received";
inline constexpr char kEventRPCCancelReceived[] = "RPC Cancellation Received";
inline constexpr char kEventRPCContextCanceled[] = "RPC Context Canceled";
inline constexpr char kEventReconnectTimeout[] = "Reconnect Timeout";

// An event named type that carries data; Silent as given.
template <const char* kType, bool kSilent>
class DataEvent : public fsm::Event {
 public:
  fsm::EventType Type() const override { return kType; }
  std::string String() const override { return kType; }
  bool Silent() const override { return kSilent; }
};

class EventStopRequest final : public DataEvent<kEventStopRequest, false> {
 public:
  explicit EventStopRequest(std::string reason) : reason(std::move(reason)) {}
  std::string String() const override { return fmt::format("{} ({})", Type(), reason); }
  const std::string reason;
};

class EventDisconnected final : public DataEvent<kEventDisconnected, false> {
 public:
  EventDisconnected(std::uint64_t connection_id, std::string reason)
      : connection_id(connection_id), reason(std::move(reason)) {}
  std::string String() const override {
    return fmt::format("{} (connectionId: {}, {})", Type(), connection_id, reason);
  }
  const std::uint64_t connection_id;
  const std::string reason;
};

class EventWelcomeReceived final : public DataEvent<kEventWelcomeReceived, false> {
 public:
  explicit EventWelcomeReceived(msg::WelcomeParams params) : params(std::move(params)) {}
  const msg::WelcomeParams params;
};

class EventSystemReady final : public DataEvent<kEventSystemReady, false> {
 public:
  EventSystemReady(std::uint64_t connection_id, msg::Report report, msg::Status status)
      : connection_id(connection_id), report(std::move(report)), status(std::move(status)) {}
  std::string String() const override {
    return fmt::format("{} (connectionId: {})", Type(), connection_id);
  }
  const std::uint64_t connection_id;
  const msg::Report report;
  const msg::Status status;
};

class EventRequestReceived final : public DataEvent<kEventRequestReceived, false> {
 public:
  explicit EventRequestReceived(msg::RequestParams params) : params(std::move(params)) {}
  const msg::RequestParams params;
};

class EventReportRequest final : public DataEvent<kEventReportRequest, false> {
 public:
  explicit EventReportRequest(msg::Report report) : report(std::move(report)) {}
  const msg::Report report;
};

class EventStatusRequest final : public DataEvent<kEventStatusRequest, true> {
 public:
  explicit EventStatusRequest(msg::Status status) : status(std::move(status)) {}
  const msg::Status status;
};

class EventRPCAction final : public DataEvent<kEventRPCAction, true> {
 public:
  explicit EventRPCAction(uplink::RPCAction action) : action(std::move(action)) {}
  const uplink::RPCAction action;
};

class EventRPCRequestReceived final : public DataEvent<kEventRPCRequestReceived, true> {
 public:
  EventRPCRequestReceived(std::uint64_t connection_id, std::string id, std::string method,
                          msg::RawMessage params)
      : connection_id(connection_id),
        id(std::move(id)),
        method(std::move(method)),
        params(std::move(params)) {}
  const std::uint64_t connection_id;
  const std::string id;
  const std::string method;
  const msg::RawMessage params;
};

class EventRPCResponseReceived final : public DataEvent<kEventRPCResponseReceived, true> {
 public:
  EventRPCResponseReceived(std::uint64_t connection_id, msg::RPCEnvelope envelope)
      : connection_id(connection_id), envelope(std::move(envelope)) {}
  const std::uint64_t connection_id;
  const msg::RPCEnvelope envelope;
};

// "RPC Cancellation Received" (from the controller) and "RPC Context Canceled" (a call's
// watcher) carry the same two fields.
template <const char* kType>
class CallIdEvent final : public DataEvent<kType, true> {
 public:
  CallIdEvent(std::uint64_t connection_id, std::string id)
      : connection_id(connection_id), id(std::move(id)) {}
  const std::uint64_t connection_id;
  const std::string id;
};
using EventRPCCancelReceived = CallIdEvent<kEventRPCCancelReceived>;
using EventRPCContextCanceled = CallIdEvent<kEventRPCContextCanceled>;

}  // namespace cv::websocket
