// The persisted state of the layer-4 gateway component ("l4gw.json"): the tunnel address last
// sent and, per mapping of the last accepted request, its config and what became of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/msg/request.h"

namespace cv::component::l4gw {

inline constexpr std::string_view kStatusAllocated = "allocated";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusInactive = "inactive";

struct PortMappingStatus {
  std::string status;                              // "status"
  std::optional<std::string> api_port_mapping_id;  // "apiPortMappingID", null when absent
  std::optional<std::string> public_service_name;  // "publicServiceName"
  std::optional<std::string> public_hostname;      // "publicHostname"
  std::optional<std::string> public_ip;            // "publicIP"
  std::optional<std::string> error;                // "error"

  friend bool operator==(const PortMappingStatus&, const PortMappingStatus&) = default;
};

inline PortMappingStatus InactiveStatus() {
  PortMappingStatus status;
  status.status = kStatusInactive;
  return status;
}

struct PortMappingState {
  msg::PortMappingRequest config;  // "config"
  PortMappingStatus status;        // "status"

  friend bool operator==(const PortMappingState&, const PortMappingState&) = default;
};

struct State {
  std::string tunnel_interface_address;         // "tunnelInterfaceAddress"
  std::vector<PortMappingState> port_mappings;  // "portMappings"

  friend bool operator==(const State&, const State&) = default;
};

void to_json(base::Json& j, const PortMappingStatus& v);
void from_json(const base::Json& j, PortMappingStatus& v);
void to_json(base::Json& j, const PortMappingState& v);
void from_json(const base::Json& j, PortMappingState& v);
void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

}  // namespace cv::component::l4gw
