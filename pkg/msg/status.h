// Status: the measurements the node sends the controller periodically in the "Status"
// notification. The runtime creates an empty document and every started component fills its own
// sections and fields under the document's lock. JSON conventions: pkg/msg/conventions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace cv::msg {

// The path kind of a tunnel peer; empty when the tunnel reports none.
using LinkType = std::string;
inline constexpr std::string_view kLinkTypeDirect = "direct";
inline constexpr std::string_view kLinkTypeRelay = "relay";

// Rates in bits per second.
struct Throughput {
  std::uint64_t rx_bps = 0;  // "rxBps"
  std::uint64_t tx_bps = 0;  // "txBps"

  friend bool operator==(const Throughput&, const Throughput&) = default;
};

// Filled by the OS component, except net_wg_throughput, which the WG component writes.
struct OsStatus {
  float cpu_usage = 0;               // "cpuUsage"
  float ram_total_mb = 0;            // "ramTotalMb"
  float ram_used_mb = 0;             // "ramUsedMb"
  float disk_total_mb = 0;           // "diskTotalMb"
  float disk_used_mb = 0;            // "diskUsedMb"
  std::uint64_t open_files = 0;      // "openFiles"
  float net_uplink_latency = 0;      // "netUplinkLatency", omitted when 0
  Throughput net_uplink_throughput;  // "netUplinkThroughput"
  Throughput net_wg_throughput;      // "netWgThroughput"
  Throughput net_user_throughput;    // "netUserThroughput"
  std::uint64_t uptime = 0;          // "uptime"

  friend bool operator==(const OsStatus&, const OsStatus&) = default;
};

struct TunnelPeerStatus {
  std::string serial;           // "serial" (required)
  bool is_link_up = false;      // "isLinkUp", always written (required)
  LinkType link_type;           // "linkType" (required)
  std::string endpoint;         // "endpoint", omitted when empty
  base::Time link_toggle_date;  // "linkToggleDate", the zero time when the link never changed
  double latency = 0;           // "latency", milliseconds, omitted when 0
  Throughput throughput;        // "throughput"
  std::string error;            // "error", omitted when empty

  // The required fields hold a value: the rule fails a link that is down or has no path kind.
  base::Error Validate() const;

  friend bool operator==(const TunnelPeerStatus&, const TunnelPeerStatus&) = default;
};

// An interface's traffic: the same fields and keys as Throughput.
using AttachedNetworkThroughput = Throughput;

struct AttachedNetworkStatus {
  std::string network_id;                // "networkId", omitted when empty
  std::string if_name;                   // "ifName" (required)
  std::string net_address;               // "address", omitted when empty
  std::string gw_mac;                    // "gwMac", omitted when empty
  bool is_if_up = false;                 // "isIfUp", always written (required)
  AttachedNetworkThroughput throughput;  // "throughput"

  // The required fields hold a value: the rule fails an interface that is down.
  base::Error Validate() const;

  friend bool operator==(const AttachedNetworkStatus&, const AttachedNetworkStatus&) = default;
};

// Every section is optional.
struct Status {
  std::optional<OsStatus> os;                                           // "os": OS, WG
  std::optional<std::vector<TunnelPeerStatus>> tunnel_peers;            // "tunnelPeers": WG
  std::optional<std::vector<AttachedNetworkStatus>> attached_networks;  // "attachedNetworks":
                                                                        // Network

  friend bool operator==(const Status&, const Status&) = default;
};

void to_json(base::Json& j, const Throughput& v);
void from_json(const base::Json& j, Throughput& v);
void to_json(base::Json& j, const OsStatus& v);
void from_json(const base::Json& j, OsStatus& v);
void to_json(base::Json& j, const TunnelPeerStatus& v);
void from_json(const base::Json& j, TunnelPeerStatus& v);
void to_json(base::Json& j, const AttachedNetworkStatus& v);
void from_json(const base::Json& j, AttachedNetworkStatus& v);
void to_json(base::Json& j, const Status& v);
void from_json(const base::Json& j, Status& v);

}  // namespace cv::msg
