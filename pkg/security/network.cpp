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
  std::string out = fmt::format("Network {}, address {}:\n", Name, Address);
  if (!InZonesByID.empty()) out += fmt::format("  In Zones: {}\n", JoinEntityNames(InZonesByID));
  if (!ReachableViaByID.empty()) {
    out += fmt::format("  Reachable Via: {}\n", JoinEntityNames(ReachableViaByID));
  }
  if (!NodesByID.empty()) out += fmt::format("  Nodes: {}\n", JoinEntityNames(NodesByID));
  return out;
}

std::string Network::String() const {
  return fmt::format("{}:{}", kEntityTypeNetwork.String(), Name);
}

bool Network::IsInZone(const Zone& zone) const { return InZonesByID.contains(zone.ID); }

bool Network::IsAttachedTo(const Node& node) const { return NodesByID.contains(node.ID); }

Entities Network::ResolveToNodes() const {
  Entities out;
  out.reserve(NodesByID.size());
  for (const auto& [id, node] : NodesByID) out.push_back(node->Ref());
  return out;
}

Entities Network::ResolveToAddresses() const {
  Entities out;
  for (std::string& address : NormalizedAddresses()) out.push_back(NewAddress(std::move(address)));
  return out;
}

std::vector<const Network*> Network::ReachableViaList() const {
  std::vector<const Network*> out;
  out.reserve(ReachableViaByID.size());
  for (const auto& [id, network] : ReachableViaByID) out.push_back(network);
  std::stable_sort(out.begin(), out.end(),
                   [](const Network* a, const Network* b) { return a->Name < b->Name; });
  return out;
}

std::vector<std::string> Network::NormalizedAddresses() const {
  std::vector<std::string> addresses = Addresses;
  if (addresses.empty() && !Address.empty()) addresses = {Address};
  base::Result<utils::NetAddrs> normalized = utils::NewNetAddrs(addresses);
  if (!normalized.ok()) return addresses;
  return normalized->Strings();
}

base::Json Network::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("name", Name);
  writer.Field("id", ID);
  std::optional<std::vector<std::string>> addresses;  // null when there are none
  if (std::vector<std::string> normalized = NormalizedAddresses(); !normalized.empty()) {
    addresses = std::move(normalized);
  }
  writer.Field("addresses", addresses);
  writer.Field("origin", Origin);
  writer.Optional("type", Type);
  writer.OmitEmpty("inZoneIds", SortedStrings(InZoneIDs));
  writer.OmitEmpty("reachableViaIds", SortedStrings(ReachableViaIDs));
  writer.OmitEmpty("reachableViaInclude", SelectorsObject(ReachableViaInclude));
  writer.OmitEmpty("reachableViaExclude", SelectorsObject(ReachableViaExclude));
  security::Services sorted = Services;
  SortServices(sorted);
  std::vector<base::Json> services;
  for (const ServiceRef& service : sorted) services.push_back(service->SecurityObject());
  writer.OmitEmpty("services", services);
  return out;
}

}  // namespace cv::security
