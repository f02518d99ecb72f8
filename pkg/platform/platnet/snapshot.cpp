#include "pkg/platform/platnet/snapshot.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/json.h"

namespace cv::platnet {

std::string RouteDecision::BindingString() const {
  return fmt::format("{} src={} gw={}", interface_name, source_address, gateway);
}

bool Snapshot::Equal(const Snapshot& other) const {
  return collection_complete == other.collection_complete && interfaces == other.interfaces &&
         os_default_route == other.os_default_route;
}

Snapshot Snapshot::WithoutMetrics() const {
  Snapshot copy = Clone();
  for (Interface& interface : copy.interfaces) interface.metrics = {};
  return copy;
}

Snapshot Snapshot::WithRatesFrom(const Snapshot& previous, const base::Time& now) const {
  if (previous.updated_at.IsZero()) return *this;
  const base::Duration elapsed = now.Sub(previous.updated_at);
  if (elapsed <= base::Duration::zero()) return *this;

  // A name listed twice: the later interface wins.
  std::unordered_map<std::string_view, const Metrics*> previous_by_name;
  for (const Interface& interface : previous.interfaces) {
    previous_by_name[interface.name] = &interface.metrics;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A counter that went down (reset, interface re-created) keeps the rate the copy carries.
  auto rate = [seconds](std::uint64_t now_bytes, std::uint64_t then_bytes, std::uint64_t keep) {
    if (now_bytes < then_bytes) return keep;
    return static_cast<std::uint64_t>(static_cast<double>((now_bytes - then_bytes) * 8) / seconds);
  };

  Snapshot copy = Clone();
  for (Interface& interface : copy.interfaces) {
    auto found = previous_by_name.find(interface.name);
    if (found == previous_by_name.end()) continue;
    const Metrics& then = *found->second;
    Metrics& metrics = interface.metrics;
    metrics.rx_bps = rate(metrics.rx_bytes, then.rx_bytes, metrics.rx_bps);
    metrics.tx_bps = rate(metrics.tx_bytes, then.tx_bytes, metrics.tx_bps);
  }
  return copy;
}

void to_json(nlohmann::ordered_json& json, const Gateway& gateway) {
  json = base::Json::object();
  json["address"] = gateway.address;
  base::SetIfNotEmpty(json, "hardwareAddr", gateway.hardware_addr);
}

void to_json(nlohmann::ordered_json& json, const Metrics& metrics) {
  json = base::Json{{"rxBytes", metrics.rx_bytes},
                    {"txBytes", metrics.tx_bytes},
                    {"rxBps", metrics.rx_bps},
                    {"txBps", metrics.tx_bps}};
}

void to_json(nlohmann::ordered_json& json, const Interface& interface) {
  json = base::Json::object();
  json["name"] = interface.name;
  json["index"] = interface.index;
  base::SetIfNotEmpty(json, "hardwareAddr", interface.hardware_addr);
  json["kind"] = interface.kind;
  json["isUp"] = interface.is_up;
  json["isRunning"] = interface.is_running;
  json["isLoopback"] = interface.is_loopback;
  json["isInternal"] = interface.is_internal;
  json["isVirtual"] = interface.is_virtual;
  base::SetIfNotEmpty(json, "addresses", interface.addresses);
  base::SetIfNotEmpty(json, "gateways", interface.gateways);
  json["metrics"] = interface.metrics;
}

void to_json(nlohmann::ordered_json& json, const RouteDecision& decision) {
  json = base::Json::object();
  json["target"] = decision.target;
  base::SetIfNotEmpty(json, "interfaceName", decision.interface_name);
  json["sourceAddress"] = decision.source_address;
  json["gateway"] = decision.gateway;
  json["isOSDefault"] = decision.is_os_default;
}

void to_json(nlohmann::ordered_json& json, const Snapshot& snapshot) {
  json = base::Json::object();
  json["interfaces"] = snapshot.interfaces;
  json["osDefaultRoute"] = snapshot.os_default_route;
  json["updatedAt"] = base::FormatRFC3339Nano(snapshot.updated_at.UTC());
}

}  // namespace cv::platnet
