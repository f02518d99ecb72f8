#include "pkg/security/network.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_fields.h"
#include "pkg/security/address.h"
#include "pkg/security/node.h"
#include "pkg/security/security_object_sort.h"
#include "pkg/security/zone.h"
#include "pkg/utils/net_addrs.h"

namespace cv::security {

std::string Network::Dump() const {
  std::string out = fmt::format("Network {}, address {}:\n", name, address);
  if (!in_zones_by_id.empty())
    out += fmt::format("  In Zones: {}\n", JoinEntityNames(in_zones_by_id));
  if (!reachable_via_by_id.empty()) {
    out += fmt::format("  Reachable Via: {}\n", JoinEntityNames(reachable_via_by_id));
  }
  if (!nodes_by_id.empty()) out += fmt::format("  Nodes: {}\n", JoinEntityNames(nodes_by_id));
  return out;
}

std::string Network::String() const {
  return fmt::format("{}:{}", kEntityTypeNetwork.String(), name);
}

bool Network::IsInZone(const Zone& zone) const { return in_zones_by_id.contains(zone.id); }

bool Network::IsAttachedTo(const Node& node) const { return nodes_by_id.contains(node.id); }

Entities Network::ResolveToNodes() const {
  Entities out;
  out.reserve(nodes_by_id.size());
  for (const auto& [id, node] : nodes_by_id) out.push_back(node->Ref());
  return out;
}

Entities Network::ResolveToAddresses() const {
  Entities out;
  for (std::string& address : NormalizedAddresses()) out.push_back(NewAddress(std::move(address)));
  return out;
}

std::vector<const Network*> Network::ReachableViaList() const {
  std::vector<const Network*> out;
  out.reserve(reachable_via_by_id.size());
  for (const auto& [id, network] : reachable_via_by_id) out.push_back(network);
  std::stable_sort(out.begin(), out.end(),
                   [](const Network* a, const Network* b) { return a->name < b->name; });
  return out;
}

std::vector<std::string> Network::NormalizedAddresses() const {
  std::vector<std::string> addresses = this->addresses;
  if (addresses.empty() && !address.empty()) addresses = {address};
  base::Result<utils::NetAddrs> normalized = utils::NewNetAddrs(addresses);
  if (!normalized.ok()) return addresses;
  return normalized->Strings();
}

base::Json Network::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("name", name);
  writer.Field("id", id);
  std::optional<std::vector<std::string>> addresses;  // null when there are none
  if (std::vector<std::string> normalized = NormalizedAddresses(); !normalized.empty()) {
    addresses = std::move(normalized);
  }
  writer.Field("addresses", addresses);
  writer.Field("origin", origin);
  writer.Optional("type", type);
  writer.OmitEmpty("inZoneIds", SortedStrings(in_zone_ids));
  writer.OmitEmpty("reachableViaIds", SortedStrings(reachable_via_ids));
  writer.OmitEmpty("reachableViaInclude", SelectorsObject(reachable_via_include));
  writer.OmitEmpty("reachableViaExclude", SelectorsObject(reachable_via_exclude));
  security::Services sorted = this->services;
  SortServices(sorted);
  std::vector<base::Json> services;
  for (const ServiceRef& service : sorted) services.push_back(service->SecurityObject());
  writer.OmitEmpty("services", services);
  return out;
}

}  // namespace cv::security
