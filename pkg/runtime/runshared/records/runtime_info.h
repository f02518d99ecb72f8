// The records of a runtime's state that the local API, the desktop app and the event bus carry:
// its connection and uplink state, its status with the tunnel state, and the node's identity.
// Plain values; JSON keys in field order.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace cv::runshared {

using ConnectionState = std::string;
inline constexpr std::string_view kConnectionStateDown = "Down";
inline constexpr std::string_view kConnectionStateUp = "Up";
inline constexpr std::string_view kConnectionStateFailed = "Failed";

// The uplink's state name as it reports it ("Idle", "Connected", "Registered", ...).
using UplinkState = std::string;
inline constexpr std::string_view kUplinkStateIdle = "Idle";
inline constexpr std::string_view kUplinkStateRegistered = "Registered";
inline constexpr std::string_view kUplinkStateUnregistered = "Unregistered";
inline constexpr std::string_view kUplinkStateUp = "Up";

// {"isUp", "state", "updatedAt"}; is_up exactly when the state is "Up".
struct ConnectionInfo {
  bool is_up = false;
  ConnectionState state;
  base::Time updated_at;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// {"isUp", "uplinkState" (left out when empty), "uplinkStateUpdatedAt"}.
struct UplinkInfo {
  bool is_up = false;
  UplinkState state;
  base::Time updated_at;

  friend bool operator==(const UplinkInfo&, const UplinkInfo&) = default;
};

using RuntimeStatus = std::string;
inline constexpr std::string_view kRuntimeStatusUp = "Up";
inline constexpr std::string_view kRuntimeStatusBroken = "Broken";
inline constexpr std::string_view kRuntimeStatusNoPeers = "NoPeers";
inline constexpr std::string_view kRuntimeStatusDegraded = "Degraded";
inline constexpr std::string_view kRuntimeStatusNoSelection = "NoSelection";
inline constexpr std::string_view kRuntimeStatusReactivating = "Reactivating";
inline constexpr std::string_view kRuntimeStatusActivating = "Activating";
inline constexpr std::string_view kRuntimeStatusDeactivating = "Deactivating";
inline constexpr std::string_view kRuntimeStatusTimeout = "Timeout";
inline constexpr std::string_view kRuntimeStatusError = "Error";
inline constexpr std::string_view kRuntimeStatusDown = "Down";
inline constexpr std::string_view kRuntimeStatusUnregistered = "Unregistered";
inline constexpr std::string_view kRuntimeStatusUnknown = "Unknown";

// {"status", "tunnelState" (left out when empty), "error" (left out when empty)}.
struct RuntimeInfo {
  RuntimeStatus status;
  std::string tunnel_state;  // a TunnelState word of the tunnel service
  std::string error;

  friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
};

// {"serial", "vendorId", "productId", "model"}, each left out when empty.
struct IdentityInfo {
  std::string serial;
  std::string vendor_id;
  std::string product_id;
  std::string model;

  friend bool operator==(const IdentityInfo&, const IdentityInfo&) = default;
};

void to_json(base::Json& j, const ConnectionInfo& v);
void from_json(const base::Json& j, ConnectionInfo& v);
void to_json(base::Json& j, const UplinkInfo& v);
void from_json(const base::Json& j, UplinkInfo& v);
void to_json(base::Json& j, const RuntimeInfo& v);
void from_json(const base::Json& j, RuntimeInfo& v);
void to_json(base::Json& j, const IdentityInfo& v);
void from_json(const base::Json& j, IdentityInfo& v);

}  // namespace cv::runshared
