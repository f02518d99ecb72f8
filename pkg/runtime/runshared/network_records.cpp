#include "pkg/runtime/runshared/network_records.h"

namespace cv::runshared {
namespace {

// The member key read into out; absent and null leave the empty value.
template <class T>
void ReadOptional(const base::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->template get<T>();
}

}  // namespace

void to_json(base::Json& j, const AttachedNetwork& v) {
  j = base::Json::object();
  j["id"] = v.id;
  base::SetIfNotEmpty(j, "name", v.name);
  base::SetIfNotEmpty(j, "type", v.type);
  base::SetIfNotEmpty(j, "ifName", v.if_name);
  base::SetIfNotEmpty(j, "netAddresses", v.net_addresses);
  j["source"] = v.source;
}
void from_json(const base::Json& j, AttachedNetwork& v) {
  v = {};
  ReadOptional(j, "id", v.id);
  ReadOptional(j, "name", v.name);
  ReadOptional(j, "type", v.type);
  ReadOptional(j, "ifName", v.if_name);
  ReadOptional(j, "netAddresses", v.net_addresses);
  ReadOptional(j, "source", v.source);
}

void to_json(base::Json& j, const AttachNetworkParams& v) {
  j = base::Json::object();
  j["ifName"] = v.if_name;
  base::SetIfNotEmpty(j, "type", v.type);
  base::SetIfNotEmpty(j, "name", v.name);
}
void from_json(const base::Json& j, AttachNetworkParams& v) {
  v = {};
  ReadOptional(j, "ifName", v.if_name);
  ReadOptional(j, "type", v.type);
  ReadOptional(j, "name", v.name);
}

void to_json(base::Json& j, const NetworkResolved& v) {
  j = base::Json::object();
  base::SetIfNotEmpty(j, "ifName", v.if_name);
  j["netAddress"] = v.net_address;
  base::SetIfNotEmpty(j, "gwMac", v.gw_mac);
}
void from_json(const base::Json& j, NetworkResolved& v) {
  v = {};
  ReadOptional(j, "ifName", v.if_name);
  ReadOptional(j, "netAddress", v.net_address);
  ReadOptional(j, "gwMac", v.gw_mac);
}

void to_json(base::Json& j, const NetworkConfig& v) {
  j = base::Json::object();
  base::SetIfNotEmpty(j, "name", v.name);
  base::SetIfNotEmpty(j, "type", v.type);
  base::SetIfNotEmpty(j, "ifName", v.if_name);
  base::SetIfNotEmpty(j, "netAddresses", v.net_addresses);
  j["source"] = v.source;
  if (!v.resolved.empty()) {
    base::Json resolved = base::Json::array();
    for (const auto& r : v.resolved) resolved.push_back(r ? base::Json(*r) : base::Json());
    j["resolved"] = std::move(resolved);
  }
}
void from_json(const base::Json& j, NetworkConfig& v) {
  v = {};
  ReadOptional(j, "name", v.name);
  ReadOptional(j, "type", v.type);
  ReadOptional(j, "ifName", v.if_name);
  ReadOptional(j, "netAddresses", v.net_addresses);
  ReadOptional(j, "source", v.source);
  if (auto it = j.find("resolved"); it != j.end() && it->is_array()) {
    for (const base::Json& r : *it) {
      if (!r.is_null())
        v.resolved.push_back(std::make_shared<NetworkResolved>(r.get<NetworkResolved>()));
    }
  }
}

void to_json(base::Json& j, const LocalNetworkDnsResolver& v) {
  j = base::Json::object();
  j["address"] = v.address;
  j["port"] = v.port;
  j["transport"] = v.transport;
  j["source"] = v.source;
  base::SetIfNotEmpty(j, "searchDomains", v.search_domains);
  j["healthy"] = v.healthy;
}
void from_json(const base::Json& j, LocalNetworkDnsResolver& v) {
  v = {};
  ReadOptional(j, "address", v.address);
  ReadOptional(j, "port", v.port);
  ReadOptional(j, "transport", v.transport);
  ReadOptional(j, "source", v.source);
  ReadOptional(j, "searchDomains", v.search_domains);
  ReadOptional(j, "healthy", v.healthy);
}

void to_json(base::Json& j, const LocalNetworkDnsFacts& v) {
  j = base::Json::object();
  j["resolvers"] = v.resolvers;
  base::SetIfNotEmpty(j, "searchDomains", v.search_domains);
  base::SetIfNotEmpty(j, "matchDomains", v.match_domains);
  base::SetIfNotEmpty(j, "reverseZones", v.reverse_zones);
  j["observedAt"] = v.observed_at;
  j["confidence"] = v.confidence;
}
void from_json(const base::Json& j, LocalNetworkDnsFacts& v) {
  v = {};
  ReadOptional(j, "resolvers", v.resolvers);
  ReadOptional(j, "searchDomains", v.search_domains);
  ReadOptional(j, "matchDomains", v.match_domains);
  ReadOptional(j, "reverseZones", v.reverse_zones);
  ReadOptional(j, "observedAt", v.observed_at);
  ReadOptional(j, "confidence", v.confidence);
}

void to_json(base::Json& j, const LocalNetworkFacts& v) {
  j = base::Json::object();
  j["networkId"] = v.network_id;
  j["address"] = v.address;
  base::SetIfNotEmpty(j, "ifName", v.if_name);
  base::SetIfNotEmpty(j, "gwMac", v.gw_mac);
  if (v.dns) j["dns"] = *v.dns;
}
void from_json(const base::Json& j, LocalNetworkFacts& v) {
  v = {};
  ReadOptional(j, "networkId", v.network_id);
  ReadOptional(j, "address", v.address);
  ReadOptional(j, "ifName", v.if_name);
  ReadOptional(j, "gwMac", v.gw_mac);
  if (auto it = j.find("dns"); it != j.end() && !it->is_null()) {
    v.dns = std::make_shared<const LocalNetworkDnsFacts>(it->get<LocalNetworkDnsFacts>());
  }
}

void to_json(base::Json& j, const NetworkMetrics& v) {
  j = base::Json::object();
  j["rxBps"] = v.rx_bps;
  j["txBps"] = v.tx_bps;
}
void from_json(const base::Json& j, NetworkMetrics& v) {
  v = {};
  ReadOptional(j, "rxBps", v.rx_bps);
  ReadOptional(j, "txBps", v.tx_bps);
}

void to_json(base::Json& j, const DiscoveredGateway& v) {
  j = base::Json::object();
  j["address"] = v.address;
  base::SetIfNotEmpty(j, "hardwareAddr", v.hardware_addr);
}
void from_json(const base::Json& j, DiscoveredGateway& v) {
  v = {};
  ReadOptional(j, "address", v.address);
  ReadOptional(j, "hardwareAddr", v.hardware_addr);
}

void to_json(base::Json& j, const DiscoveredInterface& v) {
  j = base::Json::object();
  j["name"] = v.name;
  j["index"] = v.index;
  base::SetIfNotEmpty(j, "hardwareAddr", v.hardware_addr);
  j["kind"] = v.kind;
  j["isUp"] = v.is_up;
  j["isRunning"] = v.is_running;
  j["isLoopback"] = v.is_loopback;
  j["isInternal"] = v.is_internal;
  j["isVirtual"] = v.is_virtual;
  base::SetIfNotEmpty(j, "addresses", v.addresses);
  if (!v.gateways.empty()) j["gateways"] = v.gateways;
  j["metrics"] = v.metrics;
}
void from_json(const base::Json& j, DiscoveredInterface& v) {
  v = {};
  ReadOptional(j, "name", v.name);
  ReadOptional(j, "index", v.index);
  ReadOptional(j, "hardwareAddr", v.hardware_addr);
  ReadOptional(j, "kind", v.kind);
  ReadOptional(j, "isUp", v.is_up);
  ReadOptional(j, "isRunning", v.is_running);
  ReadOptional(j, "isLoopback", v.is_loopback);
  ReadOptional(j, "isInternal", v.is_internal);
  ReadOptional(j, "isVirtual", v.is_virtual);
  ReadOptional(j, "addresses", v.addresses);
  ReadOptional(j, "gateways", v.gateways);
  ReadOptional(j, "metrics", v.metrics);
}

void to_json(base::Json& j, const DiscoveredRouteDecision& v) {
  j = base::Json::object();
  base::SetIfNotEmpty(j, "target", v.target);
  base::SetIfNotEmpty(j, "interfaceName", v.interface_name);
  base::SetIfNotEmpty(j, "sourceAddress", v.source_address);
  base::SetIfNotEmpty(j, "gateway", v.gateway);
  j["isOSDefault"] = v.is_os_default;
}
void from_json(const base::Json& j, DiscoveredRouteDecision& v) {
  v = {};
  ReadOptional(j, "target", v.target);
  ReadOptional(j, "interfaceName", v.interface_name);
  ReadOptional(j, "sourceAddress", v.source_address);
  ReadOptional(j, "gateway", v.gateway);
  ReadOptional(j, "isOSDefault", v.is_os_default);
}

void to_json(base::Json& j, const DiscoveredNetworkFacts& v) {
  j = base::Json::object();
  j["interfaces"] = v.interfaces ? base::Json(*v.interfaces) : base::Json();
  j["defaultRoute"] = v.default_route;
}
void from_json(const base::Json& j, DiscoveredNetworkFacts& v) {
  v = {};
  if (auto it = j.find("interfaces"); it != j.end() && !it->is_null()) {
    v.interfaces = it->get<std::vector<DiscoveredInterface>>();
  }
  ReadOptional(j, "defaultRoute", v.default_route);
}

}  // namespace cv::runshared
