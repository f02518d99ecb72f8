#include "pkg/runtime/component/connectivity/effective_builder.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/connectivity/traffic_selector.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

int KindRank(std::string_view kind) {
  if (kind == kRouteIntentKindPermanent) return 3;
  if (kind == kRouteIntentKindSource) return 2;
  if (kind == kRouteIntentKindDestination) return 1;
  return 0;
}

// A subject as the keys write it.
struct KeySubject {
  std::string type;
  std::string id;
};

// The route fields that make a key, in the order they are written.
struct KeyRecord {
  std::string src_node_id;
  KeySubject src;
  KeySubject dst;
  std::vector<base::Prefix> src_prefixes;
  msg::NullableList<base::Prefix> dst_prefixes;  // null when the route has none
  std::vector<base::Prefix> packet_src_prefixes;
  std::vector<base::Prefix> packet_dst_prefixes;
  std::string source_network_mode;
  std::optional<model::TrafficSelector> traffic_selector;  // in the fallback key only
  std::string connectivity_class;
};

template <class V>
void Fields(V& v, base::RecordOf<KeySubject> auto& r) {
  v.Field("Type", r.type);
  v.Field("ID", r.id);
}

template <class V>
void Fields(V& v, base::RecordOf<KeyRecord> auto& r) {
  v.Field("srcNodeId", r.src_node_id);
  v.Field("src", r.src);
  v.Field("dst", r.dst);
  v.OmitEmpty("srcPrefixes", r.src_prefixes);
  v.Field("dstPrefixes", r.dst_prefixes);
  v.OmitEmpty("packetSrcPrefixes", r.packet_src_prefixes);
  v.OmitEmpty("packetDstPrefixes", r.packet_dst_prefixes);
  v.OmitEmpty("sourceNetworkMode", r.source_network_mode);
  v.Optional("trafficSelector", r.traffic_selector);
  v.Field("connectivityClass", r.connectivity_class);
}

CV_DEFINE_TO_JSON(KeySubject)
CV_DEFINE_TO_JSON(KeyRecord)

KeyRecord KeyRecordOf(const PolicyRoute& route, bool with_selector) {
  KeyRecord r{
      .src_node_id = route.src_node_id,
      .src = {route.src.type, route.src.id},
      .dst = {route.dst.type, route.dst.id},
      .src_prefixes = route.src_prefixes,
      .dst_prefixes = std::nullopt,
      .packet_src_prefixes = route.packet_src_prefixes,
      .packet_dst_prefixes = route.packet_dst_prefixes,
      .source_network_mode = route.source_network_mode,
      .traffic_selector = std::nullopt,
      .connectivity_class = route.connectivity_class,
  };
  if (!route.dst_prefixes.empty()) r.dst_prefixes = route.dst_prefixes;
  if (with_selector) r.traffic_selector = route.traffic_selector;
  return r;
}

// Every field, each text with its length in front, so that no two records read alike.
class TextualKey {
 public:
  void Text(std::string_view text) {
    fmt::format_to(std::back_inserter(out_), "{}:{};", text.size(), text);
  }
  void Prefixes(const std::vector<base::Prefix>& prefixes) {
    fmt::format_to(std::back_inserter(out_), "[{}]", prefixes.size());
    for (const base::Prefix& p : prefixes) Text(p.String());
  }
  void Ports(const std::vector<model::PortRange>& ranges) {
    fmt::format_to(std::back_inserter(out_), "[{}]", ranges.size());
    for (const model::PortRange& r : ranges) {
      fmt::format_to(std::back_inserter(out_), "{}-{};", r.start, r.end);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string TextualKeyOf(const KeyRecord& r) {
  TextualKey key;
  key.Text(r.src_node_id);
  key.Text(r.src.type);
  key.Text(r.src.id);
  key.Text(r.dst.type);
  key.Text(r.dst.id);
  key.Prefixes(r.src_prefixes);
  key.Text(r.dst_prefixes ? "list" : "null");
  key.Prefixes(r.dst_prefixes.value_or(std::vector<base::Prefix>{}));
  key.Prefixes(r.packet_src_prefixes);
  key.Prefixes(r.packet_dst_prefixes);
  key.Text(r.source_network_mode);
  key.Text(r.traffic_selector ? "selector" : "none");
  if (r.traffic_selector) {
    const model::TrafficSelector& s = *r.traffic_selector;
    key.Text(fmt::format("{}", s.service_ids.size()));
    for (const std::string& id : s.service_ids) key.Text(id);
    key.Text(s.protocol);
    key.Ports(s.source_ports);
    key.Ports(s.destination_ports);
  }
  key.Text(r.connectivity_class);
  return key.Take();
}

// The compact JSON of the record, or its textual rendering when the writer refuses a value (a
// port range that starts at 0 or ends below its start, a text that is not UTF-8).
std::string CanonicalKey(const KeyRecord& record) {
  // Written into a finished value, so that a throwing writer leaves nothing behind.
  base::Json json;
  try {
    to_json(json, record);
    return json.dump();
  } catch (const std::exception&) {
    return TextualKeyOf(record);
  }
}

// Both keys of a route from one JSON value: the path key is the fallback key without the
// selector. Each key is worked out alone when the value cannot be written.
std::pair<std::string, std::string> KeysOf(const PolicyRoute& route) {
  try {
    base::Json json;
    to_json(json, KeyRecordOf(route, /*with_selector=*/true));
    std::string fallback_key = json.dump();
    json.erase("trafficSelector");
    return {std::move(fallback_key), json.dump()};
  } catch (const std::exception&) {
    return {CanonicalKey(KeyRecordOf(route, /*with_selector=*/true)),
            CanonicalKey(KeyRecordOf(route, /*with_selector=*/false))};
  }
}

}  // namespace

model::RouteIntent RouteIntentEntry::Flags() const {
  model::RouteIntent flags;
  flags.permanent_route = kind == kRouteIntentKindPermanent;
  flags.local_selection = kind == kRouteIntentKindSource;
  flags.remote_request = kind == kRouteIntentKindDestination;
  return flags;
}

int CompareRouteIntentPriority(const RouteIntentEntry& a, const RouteIntentEntry& b) {
  if (int c = Sign(KindRank(a.kind), KindRank(b.kind))) return c;
  if (int c = Sign(a.priority, b.priority)) return c;
  return Sign(a.route_id, b.route_id);
}

int CompareRouteIntents(const RouteIntentEntry& a, const RouteIntentEntry& b) {
  if (int c = CompareRouteIntentPriority(a, b)) return c;
  if (int c = Sign(a.kind, b.kind)) return c;
  return Sign(a.order, b.order);
}

std::string FallbackKey(const PolicyRoute& route) {
  return CanonicalKey(KeyRecordOf(route, /*with_selector=*/true));
}

std::string FallbackPathKey(const PolicyRoute& route) {
  return CanonicalKey(KeyRecordOf(route, /*with_selector=*/false));
}

namespace {

// route_at(i) and key_at(i) give the i-th route of count and its fallback key.
std::string ActivationSummary(std::size_t count, auto route_at, auto key_at) {
  if (count == 0) return std::string(model::kConnectivityActivationInactive);
  std::unordered_map<std::string, bool> group_active;
  for (std::size_t i = 0; i < count; ++i) {
    const PolicyRoute& route = route_at(i);
    bool& active = group_active[key_at(i)];
    active =
        active || (route.availability == model::kConnectivityAvailabilityAvailable && route.active);
  }
  std::size_t active = 0;
  for (const auto& [key, is_active] : group_active) active += is_active ? 1 : 0;
  if (active == group_active.size()) return std::string(model::kConnectivityActivationActive);
  if (active > 0) return std::string(model::kConnectivityActivationPartial);
  return std::string(model::kConnectivityActivationInactive);
}

}  // namespace

std::string SummarizeEffectiveRouteActivation(std::span<const PolicyRoute> routes) {
  return ActivationSummary(
      routes.size(), [&](std::size_t i) -> const PolicyRoute& { return routes[i]; },
      [&](std::size_t i) { return FallbackKey(routes[i]); });
}

std::string EffectiveBuilder::ActivationOf(std::span<const std::size_t> route_indices) const {
  return ActivationSummary(
      route_indices.size(),
      [&](std::size_t i) -> const PolicyRoute& { return policy.routes[route_indices[i]]; },
      [&](std::size_t i) -> const std::string& { return FallbackKeyAt(route_indices[i]); });
}

void EffectiveBuilder::AdoptPolicy(const CompiledPolicy& compiled) {
  policy = compiled.Clone();
  policy.local_node_id = local_node_id;
  routes_by_id.clear();
  targets_by_id.clear();
  route_keys_.clear();
  route_keys_.reserve(policy.routes.size());
  for (std::size_t i = 0; i < policy.routes.size(); ++i) {
    const PolicyRoute& route = policy.routes[i];
    routes_by_id.insert_or_assign(route.id, i);
    auto [fallback_key, path_key] = KeysOf(route);
    route_keys_.push_back({std::move(fallback_key), std::move(path_key)});
  }
  for (std::size_t i = 0; i < policy.targets.size(); ++i) {
    targets_by_id.insert_or_assign(policy.targets[i].id, i);
  }
  routes_by_target_.clear();
  fallback_paths_current_ = false;
  for (std::size_t i = 0; i < policy.routes.size(); ++i) {
    routes_by_target_[policy.routes[i].target_id].push_back(i);
  }
}

std::span<const std::size_t> EffectiveBuilder::RoutesOfTarget(const TargetID& target_id) const {
  auto it = routes_by_target_.find(target_id);
  if (it == routes_by_target_.end()) return {};
  return it->second;
}

const std::string& EffectiveBuilder::FallbackKeyAt(std::size_t route_index) const {
  return route_keys_.at(route_index).fallback_key;
}

const std::string& EffectiveBuilder::FallbackPathKeyAt(std::size_t route_index) const {
  return route_keys_.at(route_index).fallback_path_key;
}

model::RouteIntent EffectiveBuilder::EffectiveRouteIntent(const RouteID& route_id) const {
  model::RouteIntent flags;
  if (auto it = resolved_intents.find(route_id); it != resolved_intents.end()) flags = it->second;
  if (!flags.local_selection) return flags;
  auto route = routes_by_id.find(route_id);
  if (route == routes_by_id.end()) return flags;
  auto winner = local_fallback_winners.find(FallbackKeyAt(route->second));
  if (winner != local_fallback_winners.end()) flags.local_selection = winner->second == route_id;
  return flags;
}

const std::string& EffectiveBuilder::NextHopNode(const PolicyRoute& route) const {
  if (route.src_node_id == local_node_id) return route.dst_node_id;
  if (route.dst_node_id == local_node_id) return route.src_node_id;
  return route.dst_node_id;
}

const PolicyRoute* EffectiveBuilder::RouteByID(const RouteID& route_id) const {
  auto it = routes_by_id.find(route_id);
  return it == routes_by_id.end() ? nullptr : &policy.routes[it->second];
}

}  // namespace cv::component::connectivity
