#include "pkg/networkinventory/records.h"

#include <utility>

#include "base/json.h"

namespace cv::networkinventory {
namespace {

using base::Json;

[[noreturn]] void Throw(const Json& json, const base::Error& err) {
  throw Json::other_error::create(501, err.Message(), &json);
}

// Reads member key into field when present and not null; a wrong type throws with the key named.
template <class T>
void Read(const Json& json, const char* key, T& field) {
  base::Result<std::optional<T>> value = base::GetOptional<T>(json, key);
  if (!value.ok()) Throw(json, value.error());
  if (value->has_value()) field = std::move(**value);
}

template <class T>
void Read(const Json& json, const char* key, std::optional<T>& field) {
  base::Result<std::optional<T>> value = base::GetOptional<T>(json, key);
  if (!value.ok()) Throw(json, value.error());
  field = std::move(value).value();
}

// Makes the record empty first: keys that are missing must not keep an earlier value, and a
// document that is not an object must fail even when the record has no member to read.
template <class T>
void Reset(const Json& json, T& record) {
  if (!json.is_object()) {
    throw Json::type_error::create(
        302, std::string("type must be object, but is ") + json.type_name(), &json);
  }
  record = T();
}

void WriteTimes(Json& json, const base::Time& first_seen, const base::Time& last_seen,
                const base::Time& last_probed) {
  json["firstSeenAt"] = first_seen;
  json["lastSeenAt"] = last_seen;
  json["lastProbedAt"] = last_probed;
}

template <class T>
void ReadTimes(const Json& json, T& record) {
  Read(json, "firstSeenAt", record.first_seen_at);
  Read(json, "lastSeenAt", record.last_seen_at);
  Read(json, "lastProbedAt", record.last_probed_at);
}

}  // namespace

void to_json(Json& json, const QueryParams& params) {
  json = Json{{"v", params.version},
              {"targetId", params.target_id},
              {"offset", params.offset},
              {"limit", params.limit}};
}

void from_json(const Json& json, QueryParams& params) {
  Reset(json, params);
  Read(json, "v", params.version);
  Read(json, "targetId", params.target_id);
  Read(json, "offset", params.offset);
  Read(json, "limit", params.limit);
}

void to_json(Json& json, const PageInfo& info) {
  json = Json{{"offset", info.offset}, {"limit", info.limit}, {"total", info.total}};
  base::SetIfNotEmpty(json, "nextOffset", info.next_offset);
  json["hasMore"] = info.has_more;
}

void from_json(const Json& json, PageInfo& info) {
  Reset(json, info);
  Read(json, "offset", info.offset);
  Read(json, "limit", info.limit);
  Read(json, "total", info.total);
  Read(json, "nextOffset", info.next_offset);
  Read(json, "hasMore", info.has_more);
}

void to_json(Json& json, const DestinationRef& ref) {
  json = Json{{"type", ref.type}, {"id", ref.id}};
  base::SetIfNotEmpty(json, "name", ref.name);
  json["prefixes"] = ref.prefixes;
}

void from_json(const Json& json, DestinationRef& ref) {
  Reset(json, ref);
  Read(json, "type", ref.type);
  Read(json, "id", ref.id);
  Read(json, "name", ref.name);
  Read(json, "prefixes", ref.prefixes);
}

void to_json(Json& json, const NetworkRef& ref) {
  json = Json{{"id", ref.id}};
  base::SetIfNotEmpty(json, "name", ref.name);
  json["prefixes"] = ref.prefixes;
}

void from_json(const Json& json, NetworkRef& ref) {
  Reset(json, ref);
  Read(json, "id", ref.id);
  Read(json, "name", ref.name);
  Read(json, "prefixes", ref.prefixes);
}

void to_json(Json& json, const Service& service) {
  json = Json{{"protocol", service.protocol}, {"port", service.port}};
  base::SetIfNotEmpty(json, "name", service.name);
  base::SetIfNotEmpty(json, "uriScheme", service.uri_scheme);
  json["state"] = service.state;
  WriteTimes(json, service.first_seen_at, service.last_seen_at, service.last_probed_at);
}

void from_json(const Json& json, Service& service) {
  Reset(json, service);
  Read(json, "protocol", service.protocol);
  Read(json, "port", service.port);
  Read(json, "name", service.name);
  Read(json, "uriScheme", service.uri_scheme);
  Read(json, "state", service.state);
  ReadTimes(json, service);
}

void to_json(Json& json, const Device& device) {
  json = Json{{"id", device.id}};
  base::SetIfNotEmpty(json, "mac", device.mac);
  json["address"] = device.address;
  base::SetIfNotEmpty(json, "hostnames", device.hostnames);
  json["state"] = device.state;
  WriteTimes(json, device.first_seen_at, device.last_seen_at, device.last_probed_at);
  json["services"] = device.services;
}

void from_json(const Json& json, Device& device) {
  Reset(json, device);
  Read(json, "id", device.id);
  Read(json, "mac", device.mac);
  Read(json, "address", device.address);
  Read(json, "hostnames", device.hostnames);
  Read(json, "state", device.state);
  ReadTimes(json, device);
  Read(json, "services", device.services);
}

void to_json(Json& json, const ScanSummary& scan) {
  json = Json{{"state", scan.state}, {"coverage", scan.coverage}, {"isStale", scan.is_stale}};
  base::SetIfNotEmpty(json, "lastHostScanAt", scan.last_host_scan_at);
  base::SetIfNotEmpty(json, "lastServiceScanAt", scan.last_service_scan_at);
  base::SetIfNotEmpty(json, "lastFullCoverageAt", scan.last_full_coverage_at);
  base::SetIfNotEmpty(json, "unsupportedProtocols", scan.unsupported_protocols);
  base::SetIfNotEmpty(json, "diagnostic", scan.diagnostic);
}

void from_json(const Json& json, ScanSummary& scan) {
  Reset(json, scan);
  Read(json, "state", scan.state);
  Read(json, "coverage", scan.coverage);
  Read(json, "isStale", scan.is_stale);
  Read(json, "lastHostScanAt", scan.last_host_scan_at);
  Read(json, "lastServiceScanAt", scan.last_service_scan_at);
  Read(json, "lastFullCoverageAt", scan.last_full_coverage_at);
  Read(json, "unsupportedProtocols", scan.unsupported_protocols);
  Read(json, "diagnostic", scan.diagnostic);
}

void to_json(Json& json, const Page& page) {
  json = Json{{"targetId", page.target_id},    {"srcNodeId", page.src_node_id},
              {"dstNodeId", page.dst_node_id}, {"destination", page.destination},
              {"generation", page.generation}, {"scan", page.scan},
              {"devices", page.devices},       {"page", page.page}};
}

void from_json(const Json& json, Page& page) {
  Reset(json, page);
  Read(json, "targetId", page.target_id);
  Read(json, "srcNodeId", page.src_node_id);
  Read(json, "dstNodeId", page.dst_node_id);
  Read(json, "destination", page.destination);
  Read(json, "generation", page.generation);
  Read(json, "scan", page.scan);
  Read(json, "devices", page.devices);
  Read(json, "page", page.page);
}

void to_json(Json& json, const LocalNetworkSummary& summary) {
  json = Json{{"network", summary.network}, {"scan", summary.scan}};
}

void from_json(const Json& json, LocalNetworkSummary& summary) {
  Reset(json, summary);
  Read(json, "network", summary.network);
  Read(json, "scan", summary.scan);
}

void to_json(Json& json, const LocalDevice& device) {
  json = Json{{"network", device.network}, {"device", device.device}};
}

void from_json(const Json& json, LocalDevice& device) {
  Reset(json, device);
  Read(json, "network", device.network);
  Read(json, "device", device.device);
}

void to_json(Json& json, const LocalPage& page) {
  json = Json{{"generation", page.generation},
              {"networks", page.networks},
              {"devices", page.devices},
              {"page", page.page}};
}

void from_json(const Json& json, LocalPage& page) {
  Reset(json, page);
  Read(json, "generation", page.generation);
  Read(json, "networks", page.networks);
  Read(json, "devices", page.devices);
  Read(json, "page", page.page);
}

}  // namespace cv::networkinventory
