// The records of the network inventory: the queries the local API and peers make, and the
// pages of devices and services with their scan summaries that answer them. The inventory
// component fills them; the DNS service and the local API read them; peers receive Page in
// answers to "NetworkInventoryQuery". JSON: fields marked "omitted when empty" are left out when
// empty, optional fields are written whenever present, every other field is always written (an
// empty list as []); reading ignores unknown keys and takes null or a missing key as empty.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "pkg/connectivity/identity.h"

namespace cv::networkinventory {

// The "v" of the queries this node sends.
inline constexpr std::string_view kQueryVersion = "4.0";

// An inventory query to another node, in process.
struct Query {
  std::string dst_serial;  // the node to ask
  connectivity::TargetID target_id;
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  friend bool operator==(const Query&, const Query&) = default;
};

// A query of this node's own inventory.
struct LocalQuery {
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  friend bool operator==(const LocalQuery&, const LocalQuery&) = default;
};

// The parameters of "NetworkInventoryQuery".
struct QueryParams {
  std::string version;               // "v"
  connectivity::TargetID target_id;  // "targetId"
  std::int64_t offset = 0;
  std::int64_t limit = 0;

  friend bool operator==(const QueryParams&, const QueryParams&) = default;
};

struct PageInfo {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> next_offset;  // "nextOffset", only when there is a next page
  bool has_more = false;                    // "hasMore"

  friend bool operator==(const PageInfo&, const PageInfo&) = default;
};

struct DestinationRef {
  std::string type;
  std::string id;
  std::string name;  // omitted when empty
  std::vector<std::string> prefixes;

  friend bool operator==(const DestinationRef&, const DestinationRef&) = default;
};

struct NetworkRef {
  std::string id;
  std::string name;  // omitted when empty
  std::vector<std::string> prefixes;

  friend bool operator==(const NetworkRef&, const NetworkRef&) = default;
};

struct Service {
  std::string protocol;
  std::uint16_t port = 0;
  std::string name;        // omitted when empty
  std::string uri_scheme;  // "uriScheme", omitted when empty
  std::string state;
  base::Time first_seen_at;   // "firstSeenAt"
  base::Time last_seen_at;    // "lastSeenAt"
  base::Time last_probed_at;  // "lastProbedAt"

  friend bool operator==(const Service&, const Service&) = default;
};

struct Device {
  std::string id;
  std::string mac;  // omitted when empty
  std::string address;
  std::vector<std::string> hostnames;  // omitted when empty
  std::string state;
  base::Time first_seen_at;   // "firstSeenAt"
  base::Time last_seen_at;    // "lastSeenAt"
  base::Time last_probed_at;  // "lastProbedAt"
  std::vector<Service> services;

  friend bool operator==(const Device&, const Device&) = default;
};

struct ScanSummary {
  std::string state;
  std::string coverage;
  bool is_stale = false;                            // "isStale"
  std::optional<base::Time> last_host_scan_at;      // "lastHostScanAt"
  std::optional<base::Time> last_service_scan_at;   // "lastServiceScanAt"
  std::optional<base::Time> last_full_coverage_at;  // "lastFullCoverageAt"
  std::vector<std::string> unsupported_protocols;   // "unsupportedProtocols", omitted when empty
  std::string diagnostic;                           // omitted when empty

  friend bool operator==(const ScanSummary&, const ScanSummary&) = default;
};

// One page of the inventory behind a target of another node.
struct Page {
  connectivity::TargetID target_id;  // "targetId"
  std::string src_node_id;           // "srcNodeId"
  std::string dst_node_id;           // "dstNodeId"
  DestinationRef destination;
  std::uint64_t generation = 0;
  ScanSummary scan;
  std::vector<Device> devices;
  PageInfo page;

  friend bool operator==(const Page&, const Page&) = default;
};

struct LocalNetworkSummary {
  NetworkRef network;
  ScanSummary scan;

  friend bool operator==(const LocalNetworkSummary&, const LocalNetworkSummary&) = default;
};

struct LocalDevice {
  NetworkRef network;
  Device device;

  friend bool operator==(const LocalDevice&, const LocalDevice&) = default;
};

// One page of this node's own inventory.
struct LocalPage {
  std::uint64_t generation = 0;
  std::vector<LocalNetworkSummary> networks;
  std::vector<LocalDevice> devices;
  PageInfo page;

  friend bool operator==(const LocalPage&, const LocalPage&) = default;
};

// nlohmann conversions; from_json throws nlohmann's exceptions, so read untrusted input with
// base::Decode, which names the field that failed.
void to_json(nlohmann::ordered_json& json, const QueryParams& params);
void from_json(const nlohmann::ordered_json& json, QueryParams& params);
void to_json(nlohmann::ordered_json& json, const PageInfo& info);
void from_json(const nlohmann::ordered_json& json, PageInfo& info);
void to_json(nlohmann::ordered_json& json, const DestinationRef& ref);
void from_json(const nlohmann::ordered_json& json, DestinationRef& ref);
void to_json(nlohmann::ordered_json& json, const NetworkRef& ref);
void from_json(const nlohmann::ordered_json& json, NetworkRef& ref);
void to_json(nlohmann::ordered_json& json, const Service& service);
void from_json(const nlohmann::ordered_json& json, Service& service);
void to_json(nlohmann::ordered_json& json, const Device& device);
void from_json(const nlohmann::ordered_json& json, Device& device);
void to_json(nlohmann::ordered_json& json, const ScanSummary& scan);
void from_json(const nlohmann::ordered_json& json, ScanSummary& scan);
void to_json(nlohmann::ordered_json& json, const Page& page);
void from_json(const nlohmann::ordered_json& json, Page& page);
void to_json(nlohmann::ordered_json& json, const LocalNetworkSummary& summary);
void from_json(const nlohmann::ordered_json& json, LocalNetworkSummary& summary);
void to_json(nlohmann::ordered_json& json, const LocalDevice& device);
void from_json(const nlohmann::ordered_json& json, LocalDevice& device);
void to_json(nlohmann::ordered_json& json, const LocalPage& page);
void from_json(const nlohmann::ordered_json& json, LocalPage& page);

}  // namespace cv::networkinventory
