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
  out.email = user.email;
  out.origin = user.origin;
  out.password_hash = user.password_hash;
  out.mobile = user.mobile;
  out.role = user.role;
  out.in_group_ids = UnlessEmpty(user.in_group_ids);
  return out;
}

msg::ManifestGroup ExportGroup(const Group& group) {
  msg::ManifestGroup out;
  out.id = group.id;
  out.name = group.name;
  out.origin = group.origin;
  out.in_group_ids = UnlessEmpty(group.in_group_ids);
  out.include = group.include;
  out.exclude = group.exclude;
  return out;
}

msg::ManifestNode ExportNode(const Node& node) {
  msg::ManifestNode out;
  out.id = node.id;
  out.name = node.name;
  out.origin = node.origin;
  out.address = node.address;
  if (node.is_self) out.is_self = true;
  out.is_ingress = node.is_ingress;
  out.is_egress = node.is_egress;
  out.is_router = node.is_router;
  out.platform = node.platform;
  out.os = node.os;
  out.arch = node.arch;
  out.version = node.version;
  out.owner_email = node.owner_email;
  out.with_tag_ids = UnlessEmpty(node.with_tag_ids);
  out.network_ids = UnlessEmpty(node.network_ids);
  return out;
}

msg::ManifestTag ExportTag(const Tag& tag) {
  msg::ManifestTag out;
  out.id = tag.id;
  out.name = tag.name;
  out.origin = tag.origin;
  out.with_tag_ids = UnlessEmpty(tag.with_tag_ids);
  out.include = tag.include;
  out.exclude = tag.exclude;
  return out;
}

msg::ManifestNetwork ExportNetwork(const Network& network) {
  msg::ManifestNetwork out;
  out.id = network.id;
  out.name = network.name;
  out.address = network.address;
  out.addresses = network.NormalizedAddresses();
  out.type = network.type;
  out.origin = network.origin;
  out.reachable_via_ids = UnlessEmpty(network.reachable_via_ids);
  out.reachable_via_include = UnlessEmpty(network.reachable_via_include);
  out.reachable_via_exclude = UnlessEmpty(network.reachable_via_exclude);
  if (!network.services.empty()) {
    out.services.emplace();
    for (const ServiceRef& service : network.services) out.services->push_back(service->Export());
  }
  out.in_zone_ids = UnlessEmpty(network.in_zone_ids);
  return out;
}

msg::ManifestZone ExportZone(const Zone& zone) {
  msg::ManifestZone out;
  out.id = zone.id;
  out.name = zone.name;
  out.origin = zone.origin;
  out.in_zone_ids = UnlessEmpty(zone.in_zone_ids);
  out.include = zone.include;
  out.exclude = zone.exclude;
  return out;
}

template <class Record>
void DumpAll(std::string& out, const std::vector<Record*>& records) {
  for (const Record* record : records) out += record->Dump();
}

}  // namespace

msg::ManifestRequest Manifest::ExportRequest() const {
  msg::ManifestRequest out;
  out.id = id();
  out.users = ExportSection(users(), ExportUser);
  out.groups = ExportSection(groups(), ExportGroup);
  out.nodes = ExportSection(nodes(), ExportNode);
  out.tags = ExportSection(tags(), ExportTag);
  out.networks = ExportSection(networks(), ExportNetwork);
  out.zones = ExportSection(zones(), ExportZone);
  if (!policies().empty()) {
    out.policies.emplace();
    out.policies->reserve(policies().size());
    for (const PolicyRef& policy : policies()) out.policies->push_back(policy->Export());
  }
  out.seals = seals().Export();
  return out;
}

msg::ManifestReport Manifest::ExportReport() const {
  msg::ManifestReport out;
  out.id = id();
  out.seals = seals().Export();
  return out;
}

std::string Manifest::Dump() const {
  std::string out = "Manifest:\n";
  DumpAll(out, users());
  DumpAll(out, groups());
  DumpAll(out, nodes());
  DumpAll(out, tags());
  DumpAll(out, networks());
  DumpAll(out, zones());
  for (const PolicyRef& policy : policies()) out += policy->String() + "\n";
  return out;
}

bool Manifest::HasSameActivePolicies(const Manifest* other) const {
  return other != nullptr && active_policies().Equal(other->active_policies());
}

std::optional<base::Duration> Manifest::NextActivityRecheckDelay(base::Time now,
                                                                 base::Duration cap) const {
  const bool capped = cap > base::Duration::zero();
  if (now < next_activity_change_time()) {
    const base::Duration delay = next_activity_change_time().Sub(now);
    return capped && cap < delay ? cap : delay;
  }
  if (capped && policies().HasTimeDependentActivity()) return cap;
  return std::nullopt;
}

}  // namespace cv::security
