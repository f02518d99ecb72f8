#include "pkg/platform/platnet/snapshot.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/json.h"

namespace cv::platnet {

std::string RouteDecision::BindingString() const {
  return fmt::format("{} src={} gw={}", InterfaceName, SourceAddress, Gateway);
}

bool Snapshot::Equal(const Snapshot& other) const {
  return CollectionComplete == other.CollectionComplete && Interfaces == other.Interfaces &&
         OSDefaultRoute == other.OSDefaultRoute;
}

Snapshot Snapshot::WithoutMetrics() const {
  Snapshot copy = Clone();
  for (Interface& interface : copy.Interfaces) interface.Metrics = {};
  return copy;
}

Snapshot Snapshot::WithRatesFrom(const Snapshot& previous, const base::Time& now) const {
  if (previous.UpdatedAt.IsZero()) return *this;
  const base::Duration elapsed = now.Sub(previous.UpdatedAt);
  if (elapsed <= base::Duration::zero()) return *this;

  // A name listed twice: the later interface wins.
  std::unordered_map<std::string_view, const Metrics*> previous_by_name;
  for (const Interface& interface : previous.Interfaces) {
    previous_by_name[interface.Name] = &interface.Metrics;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A counter that went down (reset, interface re-created) keeps the rate the copy carries.
  auto rate = [seconds](std::uint64_t now_bytes, std::uint64_t then_bytes, std::uint64_t keep) {
    if (now_bytes < then_bytes) return keep;
    return static_cast<std::uint64_t>(static_cast<double>((now_bytes - then_bytes) * 8) / seconds);
  };

  Snapshot copy = Clone();
  for (Interface& interface : copy.Interfaces) {
    auto found = previous_by_name.find(interface.Name);
    if (found == previous_by_name.end()) continue;
    const Metrics& then = *found->second;
    Metrics& metrics = interface.Metrics;
    metrics.RxBps = rate(metrics.RxBytes, then.RxBytes, metrics.RxBps);
    metrics.TxBps = rate(metrics.TxBytes, then.TxBytes, metrics.TxBps);
  }
  return copy;
}

void to_json(nlohmann::ordered_json& json, const Gateway& gateway) {
  json = base::Json::object();
  json["address"] = gateway.Address;
  base::SetIfNotEmpty(json, "hardwareAddr", gateway.HardwareAddr);
}

void to_json(nlohmann::ordered_json& json, const Metrics& metrics) {
  json = base::Json{{"rxBytes", metrics.RxBytes},
                    {"txBytes", metrics.TxBytes},
                    {"rxBps", metrics.RxBps},
                    {"txBps", metrics.TxBps}};
}

void to_json(nlohmann::ordered_json& json, const Interface& interface) {
  json = base::Json::object();
  json["name"] = interface.Name;
  json["index"] = interface.Index;
  base::SetIfNotEmpty(json, "hardwareAddr", interface.HardwareAddr);
  json["kind"] = interface.Kind;
  json["isUp"] = interface.IsUp;
  json["isRunning"] = interface.IsRunning;
  json["isLoopback"] = interface.IsLoopback;
  json["isInternal"] = interface.IsInternal;
  json["isVirtual"] = interface.IsVirtual;
  base::SetIfNotEmpty(json, "addresses", interface.Addresses);
  base::SetIfNotEmpty(json, "gateways", interface.Gateways);
  json["metrics"] = interface.Metrics;
}

void to_json(nlohmann::ordered_json& json, const RouteDecision& decision) {
  json = base::Json::object();
  json["target"] = decision.Target;
  base::SetIfNotEmpty(json, "interfaceName", decision.InterfaceName);
  json["sourceAddress"] = decision.SourceAddress;
  json["gateway"] = decision.Gateway;
  json["isOSDefault"] = decision.IsOSDefault;
}

void to_json(nlohmann::ordered_json& json, const Snapshot& snapshot) {
  json = base::Json::object();
  json["interfaces"] = snapshot.Interfaces;
  json["osDefaultRoute"] = snapshot.OSDefaultRoute;
  json["updatedAt"] = base::FormatRFC3339Nano(snapshot.UpdatedAt.UTC());
}

}  // namespace cv::platnet
