// The states and events of a profile runtime's state machine. The runtime's loop alone hands
// events to the machine; any thread may post them. States and event type words are shown to
// other parts through the machine's State and in its log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/fsm/event.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/msg/request.h"

namespace cv::runtime {

inline constexpr char kStateDown[] = "Down";
inline constexpr char kStateSettingUp[] = "SettingUp";
inline constexpr char kStateUnregistered[] = "Unregistered";
inline constexpr char kStateRegistered[] = "Registered";
inline constexpr char kStateStarting[] = "Starting";
inline constexpr char kStateUp[] = "Up";
inline constexpr char kStateStopping[] = "Stopping";
inline constexpr char kStateCleaningUp[] = "CleaningUp";
inline constexpr char kStateTerminated[] = "Terminated";

inline constexpr char kEventStartRequest[] = "Start Request";
inline constexpr char kEventStopRequest[] = "Stop Request";
inline constexpr char kEventUpRequest[] = "Up Request";
inline constexpr char kEventDownRequest[] = "Down Request";
inline constexpr char kEventUnregisterRequest[] = "Unregister Request";
inline constexpr char kEventRegistered[] = "Registered";
inline constexpr char kEventUnregistered[] = "Unregistered";
inline constexpr char kEventRequest[] = "Request";
inline constexpr char kEventComponentStateChanged[] = "Component State Changed";
inline constexpr char kEventReportPending[] = "Report Pending";
inline constexpr char kEventQueryPending[] = "Query Pending";
inline constexpr char kEventStatusPending[] = "Status Pending";
inline constexpr char kEventSetupCompleted[] = "Setup Completed";
inline constexpr char kEventStartCompleted[] = "Start Completed";
inline constexpr char kEventStopCompleted[] = "Stop Completed";
inline constexpr char kEventCleanupCompleted[] = "Cleanup Completed";

// An event of a controller connection: "%s (connectionId: %d)".
class ConnectionEvent : public fsm::Event {
 public:
  ConnectionEvent(fsm::EventType type, std::uint64_t connection_id)
      : type_(std::move(type)), connection_id_(connection_id) {}
  fsm::EventType Type() const override { return type_; }
  std::string String() const override {
    return fmt::format("{} (connectionId: {})", type_, connection_id_);
  }
  bool Silent() const override { return false; }
  std::uint64_t connection_id() const { return connection_id_; }

 private:
  fsm::EventType type_;
  std::uint64_t connection_id_;
};

// The controller welcomed the node.
class EventRegistered final : public ConnectionEvent {
 public:
  EventRegistered(std::uint64_t connection_id, msg::WelcomeParams welcome)
      : ConnectionEvent(kEventRegistered, connection_id), welcome_(std::move(welcome)) {}
  const msg::WelcomeParams& welcome() const { return welcome_; }

 private:
  msg::WelcomeParams welcome_;
};

// The controller ended the registration, or (connection id 0) the user forgot it on this node.
// A forgetting carries the queue of its outcome: the state that takes it up records the
// forgotten-registration mark before it resets anything, and sends that failure, or none.
class EventUnregistered final : public ConnectionEvent {
 public:
  explicit EventUnregistered(std::uint64_t connection_id,
                             base::ChanPtr<base::Error> forgotten = nullptr)
      : ConnectionEvent(kEventUnregistered, connection_id), forgotten_(std::move(forgotten)) {}
  const base::ChanPtr<base::Error>& forgotten() const { return forgotten_; }

 private:
  base::ChanPtr<base::Error> forgotten_;
};

// A desired-state document from the controller.
class EventRequest final : public ConnectionEvent {
 public:
  EventRequest(std::uint64_t connection_id, std::shared_ptr<const msg::Request> request)
      : ConnectionEvent(kEventRequest, connection_id), request_(std::move(request)) {}
  const std::shared_ptr<const msg::Request>& request() const { return request_; }

 private:
  std::shared_ptr<const msg::Request> request_;
};

// The ticker's frequent events, not logged.
class SilentEvent final : public fsm::EventSimple {
 public:
  using fsm::EventSimple::EventSimple;
  bool Silent() const override { return true; }
};

// The end of a long lifecycle action: where to go, what failed, and what to run once there.
class EventLifecycleCompleted final : public fsm::EventSimple {
 public:
  EventLifecycleCompleted(fsm::EventType type, fsm::State next_state, base::Error err,
                          std::function<void()> post_action)
      : fsm::EventSimple(std::move(type)),
        next_state_(std::move(next_state)),
        err_(std::move(err)),
        post_action_(std::move(post_action)) {}
  const fsm::State& next_state() const { return next_state_; }
  const base::Error& err() const { return err_; }
  const std::function<void()>& post_action() const { return post_action_; }

 private:
  fsm::State next_state_;
  base::Error err_;
  std::function<void()> post_action_;
};

}  // namespace cv::runtime
