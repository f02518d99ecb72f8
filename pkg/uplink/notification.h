// Notification: what the uplink posts to the queues of its observers (the runtime).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pkg/msg/envelope_params.h"
#include "pkg/msg/request.h"
#include "pkg/uplink/rpc.h"

namespace cv::uplink {

// The uplink entered the named state.
struct NotificationStateChanged {
  std::uint64_t connection_id = 0;
  std::string state;
};

// The controller welcomed the node.
struct NotificationRegistered {
  std::uint64_t connection_id = 0;
  std::optional<msg::WelcomeParams> welcome;
};

// The node's registration ended.
struct NotificationUnregistered {
  std::uint64_t connection_id = 0;
};

// A desired-state document arrived.
struct NotificationRequest {
  std::uint64_t connection_id = 0;
  std::optional<msg::Request> request;
};

struct NotificationRPCRequest {
  RPCRequest request;
};

struct NotificationRPCCancellation {
  RPCCancellation cancellation;
};

using Notification =
    std::variant<NotificationStateChanged, NotificationRegistered, NotificationUnregistered,
                 NotificationRequest, NotificationRPCRequest, NotificationRPCCancellation>;

}  // namespace cv::uplink
