#include "pkg/runtime/component/connectivity/policy_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/netip.h"
#include "pkg/connectivity/traffic_selector.h"
#include "pkg/msg/conventions.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using ::cv::connectivity::PolicyRoute;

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
  base::Result<std::string> text = base::DumpJson(record);
  return text.ok() ? std::move(text).value() : TextualKeyOf(record);
}

// Both keys of a route from one JSON value: the path key is the fallback key without the
// selector. Each key is worked out alone when the value cannot be written.
std::pair<std::string, std::string> KeysOf(const PolicyRoute& route) {
  if (base::Result<base::Json> json = base::EncodeJson(KeyRecordOf(route, /*with_selector=*/true));
      json.ok()) {
    base::Result<std::string> fallback_key = base::DumpJson(*json);
    json->erase("trafficSelector");
    base::Result<std::string> path_key = base::DumpJson(*json);
    if (fallback_key.ok() && path_key.ok()) {
      return {std::move(fallback_key).value(), std::move(path_key).value()};
    }
  }
  return {CanonicalKey(KeyRecordOf(route, /*with_selector=*/true)),
          CanonicalKey(KeyRecordOf(route, /*with_selector=*/false))};
}

// Numbers the texts text(i) for i below count in the order of the texts, number(i) receiving
// the number of text(i); returns the numbers by text.
std::unordered_map<std::string, std::uint32_t> NumberTexts(std::size_t count, auto text,
                                                           auto number) {
  std::vector<std::string_view> distinct;
  distinct.reserve(count);
  for (std::size_t i = 0; i < count; ++i) distinct.push_back(text(i));
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::unordered_map<std::string, std::uint32_t> numbers;
  numbers.reserve(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    numbers.emplace(std::string(distinct[i]), static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = 0; i < count; ++i) number(i) = numbers.at(text(i));
  return numbers;
}

IndexedPolicy::FormKey FormKeyOf(const base::Prefix& form) {
  const std::array<std::uint8_t, 16> bytes = form.Addr().As16();
  IndexedPolicy::FormKey key{.bit_len = form.Addr().BitLen(), .bits = form.Bits()};
  std::memcpy(&key.high, bytes.data(), sizeof key.high);
  std::memcpy(&key.low, bytes.data() + sizeof key.high, sizeof key.low);
  return key;
}

RouteClass RouteClassOf(std::string_view connectivity_class) {
  if (connectivity_class == model::kConnectivityClassPermanent) return RouteClass::kPermanent;
  if (connectivity_class == model::kConnectivityClassSelectable) return RouteClass::kSelectable;
  return RouteClass::kOther;
}

}  // namespace

std::string FallbackKey(const PolicyRoute& route) {
  return CanonicalKey(KeyRecordOf(route, /*with_selector=*/true));
}

std::string FallbackPathKey(const PolicyRoute& route) {
  return CanonicalKey(KeyRecordOf(route, /*with_selector=*/false));
}

RouteAvailabilityWord RouteAvailabilityWordOf(std::string_view availability) {
  if (availability == model::kConnectivityAvailabilityAvailable) {
    return RouteAvailabilityWord::kAvailable;
  }
  if (availability == model::kConnectivityAvailabilityUnavailable) {
    return RouteAvailabilityWord::kUnavailable;
  }
  if (availability == model::kConnectivityAvailabilityBlocked) {
    return RouteAvailabilityWord::kBlocked;
  }
  if (availability == model::kConnectivityAvailabilityUnverified) {
    return RouteAvailabilityWord::kUnverified;
  }
  return RouteAvailabilityWord::kOther;
}

std::string_view RouteAvailabilityText(RouteAvailabilityWord word) {
  switch (word) {
    case RouteAvailabilityWord::kAvailable:
      return model::kConnectivityAvailabilityAvailable;
    case RouteAvailabilityWord::kUnavailable:
      return model::kConnectivityAvailabilityUnavailable;
    case RouteAvailabilityWord::kBlocked:
      return model::kConnectivityAvailabilityBlocked;
    case RouteAvailabilityWord::kUnverified:
      return model::kConnectivityAvailabilityUnverified;
    case RouteAvailabilityWord::kOther:
      break;
  }
  return {};
}

std::span<const std::size_t> IndexedPolicy::RoutesOfTargetAt(std::size_t target_index) const {
  return std::span(target_routes)
      .subspan(target_route_starts.at(target_index),
               target_route_starts.at(target_index + 1) - target_route_starts[target_index]);
}

NodeNumber IndexedPolicy::NodeNumberOf(std::string_view node_id) const {
  auto it = std::lower_bound(node_ids.begin(), node_ids.end(), node_id);
  if (it == node_ids.end() || *it != node_id) return kNoNode;
  return static_cast<NodeNumber>(it - node_ids.begin());
}

std::span<const IndexedPolicy::FormKey> IndexedPolicy::DstFormKeysOf(
    std::size_t route_index) const {
  return std::span(dst_form_keys)
      .subspan(dst_form_starts.at(route_index),
               dst_form_starts.at(route_index + 1) - dst_form_starts[route_index]);
}

std::span<const base::Prefix> IndexedPolicy::DstFormsOf(std::size_t route_index) const {
  return std::span(dst_forms).subspan(
      dst_form_starts.at(route_index),
      dst_form_starts.at(route_index + 1) - dst_form_starts[route_index]);
}

std::shared_ptr<const IndexedPolicy> IndexPolicy(model::CompiledPolicy policy) {
  auto indexed = std::make_shared<IndexedPolicy>();
  indexed->policy = std::move(policy);
  const model::CompiledPolicy& p = indexed->policy;
  indexed->route_keys.reserve(p.routes.size());
  indexed->routes_by_id.reserve(p.routes.size());
  indexed->route_facts.resize(p.routes.size());
  indexed->dst_form_starts.reserve(p.routes.size() + 1);
  for (std::size_t i = 0; i < p.routes.size(); ++i) {
    const PolicyRoute& route = p.routes[i];
    indexed->routes_by_id.insert_or_assign(route.id, i);
    indexed->routes_by_target[route.target_id].push_back(i);
    auto [fallback_key, path_key] = KeysOf(route);
    indexed->route_keys.push_back({std::move(fallback_key), std::move(path_key)});
    IndexedPolicy::RouteFacts& facts = indexed->route_facts[i];
    facts.connectivity_class = RouteClassOf(route.connectivity_class);
    facts.availability = RouteAvailabilityWordOf(route.availability);
    facts.blocked_by_any = !route.blocked_by.empty();
    facts.plain = facts.availability != RouteAvailabilityWord::kOther && !route.active &&
                  !facts.blocked_by_any;
    for (const base::Prefix& prefix : route.dst_prefixes) {
      if (!prefix.IsValid()) continue;
      const base::Prefix& form = indexed->dst_forms.emplace_back(prefix.Masked());
      indexed->dst_form_keys.push_back(FormKeyOf(form));
    }
    indexed->dst_form_starts.push_back(indexed->dst_forms.size());
  }
  std::vector<IndexedPolicy::RouteFacts>& facts = indexed->route_facts;
  for (std::size_t i = 0; i < p.routes.size(); ++i) {
    indexed->route_id_positions.push_back(
        static_cast<std::uint32_t>(indexed->routes_by_id.at(p.routes[i].id)));
  }
  for (std::size_t i = 0; i < p.routes.size(); ++i) {
    if (facts[i].connectivity_class != RouteClass::kPermanent) continue;
    const std::size_t at = indexed->route_id_positions[i];
    indexed->permanent_intents.push_back({.route_id = p.routes[at].id,
                                          .target_id = {},
                                          .kind = std::string(kRouteIntentKindPermanent),
                                          .priority = kPermanentRouteIntentPriority,
                                          .order = 0});
    indexed->permanent_intent_routes.push_back(at);
  }
  const std::vector<IndexedPolicy::RouteKeys>& keys = indexed->route_keys;
  NumberTexts(  // numbers only
      keys.size(), [&](std::size_t i) -> const std::string& { return keys[i].fallback_key; },
      [&](std::size_t i) -> FallbackKeyNumber& { return facts[i].fallback_group; });
  indexed->fallback_paths_by_key = NumberTexts(
      keys.size(), [&](std::size_t i) -> const std::string& { return keys[i].fallback_path_key; },
      [&](std::size_t i) -> FallbackKeyNumber& { return facts[i].fallback_path; });
  // A route's source node at 2i, its destination node at 2i + 1.
  const std::unordered_map<std::string, NodeNumber> nodes = NumberTexts(
      2 * p.routes.size(),
      [&](std::size_t i) -> const std::string& {
        return i % 2 == 0 ? p.routes[i / 2].src_node_id : p.routes[i / 2].dst_node_id;
      },
      [&](std::size_t i) -> NodeNumber& {
        return i % 2 == 0 ? facts[i / 2].src_node : facts[i / 2].dst_node;
      });
  indexed->node_ids.resize(nodes.size());
  for (const auto& [id, number] : nodes) indexed->node_ids[number] = id;
  indexed->targets_by_id.reserve(p.targets.size());
  indexed->target_routes.reserve(p.routes.size());
  indexed->target_route_starts.reserve(p.targets.size() + 1);
  for (std::size_t i = 0; i < p.targets.size(); ++i) {
    const model::Target& target = p.targets[i];
    indexed->targets_by_id.insert_or_assign(target.id, i);
    indexed->plain_targets.push_back(target.availability.empty() && target.activation.empty() &&
                                     !target.status_reason);
    if (auto routes = indexed->routes_by_target.find(target.id);
        routes != indexed->routes_by_target.end()) {
      indexed->target_routes.insert(indexed->target_routes.end(), routes->second.begin(),
                                    routes->second.end());
    }
    indexed->target_route_starts.push_back(indexed->target_routes.size());
  }
  return indexed;
}

}  // namespace cv::component::connectivity
