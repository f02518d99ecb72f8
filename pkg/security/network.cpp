#include "pkg/security/network.h"

#include <fmt/format.h>

#include <algorithm>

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
  base::Json out = base::Json::object();
  out["name"] = Name;
  out["id"] = ID;
  const std::vector<std::string> addresses = NormalizedAddresses();
  out["addresses"] = addresses.empty() ? base::Json(nullptr) : base::Json(addresses);
  out["origin"] = Origin;
  if (Type) out["type"] = *Type;
  if (!InZoneIDs.empty()) out["inZoneIds"] = SortedStrings(InZoneIDs);
  if (!ReachableViaIDs.empty()) out["reachableViaIds"] = SortedStrings(ReachableViaIDs);
  if (!ReachableViaInclude.empty())
    out["reachableViaInclude"] = SelectorsObject(ReachableViaInclude);
  if (!ReachableViaExclude.empty())
    out["reachableViaExclude"] = SelectorsObject(ReachableViaExclude);
  if (!Services.empty()) {
    security::Services sorted = Services;
    SortServices(sorted);
    base::Json services = base::Json::array();
    for (const ServiceRef& service : sorted) services.push_back(service->SecurityObject());
    out["services"] = std::move(services);
  }
  return out;
}

}  // namespace cv::security
