// The manifest back in request form, its report and text forms, and activity timing.
#include <utility>

#include "pkg/security/manifest.h"

namespace cv::security {
namespace {

template <class T>
std::optional<std::vector<T>> UnlessEmpty(const std::vector<T>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

template <class Record, class Export>
auto ExportSection(const std::vector<Record*>& records, Export export_one)
    -> std::optional<std::vector<decltype(export_one(*records.front()))>> {
  if (records.empty()) return std::nullopt;
  std::vector<decltype(export_one(*records.front()))> out;
  out.reserve(records.size());
  for (const Record* record : records) out.push_back(export_one(*record));
  return out;
}

msg::ManifestUser ExportUser(const User& user) {
  msg::ManifestUser out;
  out.email = user.Email;
  out.origin = user.Origin;
  out.password_hash = user.PasswordHash;
  out.mobile = user.Mobile;
  out.role = user.Role;
  out.in_group_ids = UnlessEmpty(user.InGroupIDs);
  return out;
}

msg::ManifestGroup ExportGroup(const Group& group) {
  msg::ManifestGroup out;
  out.id = group.ID;
  out.name = group.Name;
  out.origin = group.Origin;
  out.in_group_ids = UnlessEmpty(group.InGroupIDs);
  out.include = group.Include;
  out.exclude = group.Exclude;
  return out;
}

msg::ManifestNode ExportNode(const Node& node) {
  msg::ManifestNode out;
  out.id = node.ID;
  out.name = node.Name;
  out.origin = node.Origin;
  out.address = node.Address;
  if (node.IsSelf) out.is_self = true;
  out.is_ingress = node.IsIngress;
  out.is_egress = node.IsEgress;
  out.is_router = node.IsRouter;
  out.platform = node.Platform;
  out.os = node.OS;
  out.arch = node.Arch;
  out.version = node.Version;
  out.owner_email = node.OwnerEmail;
  out.with_tag_ids = UnlessEmpty(node.WithTagIDs);
  out.network_ids = UnlessEmpty(node.NetworkIDs);
  return out;
}

msg::ManifestTag ExportTag(const Tag& tag) {
  msg::ManifestTag out;
  out.id = tag.ID;
  out.name = tag.Name;
  out.origin = tag.Origin;
  out.with_tag_ids = UnlessEmpty(tag.WithTagIDs);
  out.include = tag.Include;
  out.exclude = tag.Exclude;
  return out;
}

msg::ManifestNetwork ExportNetwork(const Network& network) {
  msg::ManifestNetwork out;
  out.id = network.ID;
  out.name = network.Name;
  out.address = network.Address;
  out.addresses = network.NormalizedAddresses();
  out.type = network.Type;
  out.origin = network.Origin;
  out.reachable_via_ids = UnlessEmpty(network.ReachableViaIDs);
  out.reachable_via_include = UnlessEmpty(network.ReachableViaInclude);
  out.reachable_via_exclude = UnlessEmpty(network.ReachableViaExclude);
  if (!network.Services.empty()) {
    out.services.emplace();
    for (const ServiceRef& service : network.Services) out.services->push_back(service->Export());
  }
  out.in_zone_ids = UnlessEmpty(network.InZoneIDs);
  return out;
}

msg::ManifestZone ExportZone(const Zone& zone) {
  msg::ManifestZone out;
  out.id = zone.ID;
  out.name = zone.Name;
  out.origin = zone.Origin;
  out.in_zone_ids = UnlessEmpty(zone.InZoneIDs);
  out.include = zone.Include;
  out.exclude = zone.Exclude;
  return out;
}

template <class Record>
void DumpAll(std::string& out, const std::vector<Record*>& records) {
  for (const Record* record : records) out += record->Dump();
}

}  // namespace

msg::ManifestRequest Manifest::ExportRequest() const {
  msg::ManifestRequest out;
  out.id = ID;
  out.users = ExportSection(Users, ExportUser);
  out.groups = ExportSection(Groups, ExportGroup);
  out.nodes = ExportSection(Nodes, ExportNode);
  out.tags = ExportSection(Tags, ExportTag);
  out.networks = ExportSection(Networks, ExportNetwork);
  out.zones = ExportSection(Zones, ExportZone);
  if (!Policies.empty()) {
    out.policies.emplace();
    out.policies->reserve(Policies.size());
    for (const PolicyRef& policy : Policies) out.policies->push_back(policy->Export());
  }
  out.seals = Seals.Export();
  return out;
}

msg::ManifestReport Manifest::ExportReport() const {
  msg::ManifestReport out;
  out.id = ID;
  out.seals = Seals.Export();
  return out;
}

std::string Manifest::Dump() const {
  std::string out = "Manifest:\n";
  DumpAll(out, Users);
  DumpAll(out, Groups);
  DumpAll(out, Nodes);
  DumpAll(out, Tags);
  DumpAll(out, Networks);
  DumpAll(out, Zones);
  for (const PolicyRef& policy : Policies) out += policy->String() + "\n";
  return out;
}

bool Manifest::HasSameActivePolicies(const Manifest* other) const {
  return other != nullptr && ActivePolicies.Equal(other->ActivePolicies);
}

std::optional<base::Duration> Manifest::NextActivityRecheckDelay(base::Time now,
                                                                 base::Duration cap) const {
  const bool capped = cap > base::Duration::zero();
  if (now < NextActivityChangeTime) {
    const base::Duration delay = NextActivityChangeTime.Sub(now);
    return capped && cap < delay ? cap : delay;
  }
  if (capped && Policies.HasTimeDependentActivity()) return cap;
  return std::nullopt;
}

}  // namespace cv::security
