#include "pkg/security/manifest_import.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "pkg/security/manifest_builder.h"
#include "pkg/utils/net_addrs.h"

namespace cv::security {
namespace {

template <class T>
std::vector<T> ValueOrEmpty(const std::optional<std::vector<T>>& list) {
  return list ? *list : std::vector<T>();
}

std::string OriginOrManual(const std::string& origin) {
  return origin.empty() ? std::string(kOriginManual) : origin;
}

template <class T>
std::size_t CountOf(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Appends the record to its list and indexes it; a repeated id replaces the earlier record in
// the index while both stay listed.
template <class Record>
void Register(Record* record, std::string key, std::vector<Record*>& list,
              RecordsByID<Record>& index) {
  list.push_back(record);
  index.insert_or_assign(std::move(key), record);
}

// Resolves every id of every record against an index, linking each found record; the first
// missing id ends the walk with "<what> %q, referred to by <whom> %q <suffix>does not exist".
template <class Record, class Target, class IdsOf, class NameOf, class Link>
base::Error LinkAll(const std::vector<Record*>& records, const RecordsByID<Target>& index,
                    IdsOf ids_of, NameOf name_of, Link link, std::string_view missing_format) {
  for (Record* record : records) {
    for (const std::string& id : ids_of(*record)) {
      auto it = index.find(id);
      if (it == index.end()) {
        return base::Error::New(fmt::format(fmt::runtime(missing_format), base::Quote(id),
                                            base::Quote(name_of(*record))));
      }
      link(*record, *it->second);
    }
  }
  return {};
}

// A network's addresses: `addresses`, or `address` alone when the list is empty, normalised by
// NewNetAddrs; when that fails, the entries trimmed, without empty ones and repeats. Never fails.
std::vector<std::string> NetworkAddressesFromRequest(const msg::ManifestNetwork& network) {
  std::vector<std::string> entries = network.addresses;
  if (entries.empty() && !network.address.empty()) entries = {network.address};
  base::Result<utils::NetAddrs> normalized = utils::NewNetAddrs(entries);
  if (normalized.ok()) return normalized->Strings();
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (const std::string& entry : entries) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

class Importer {
 public:
  Importer(const msg::ManifestRequest& request, base::Time at) : request_(request), at_(at) {}

  base::Result<std::shared_ptr<Manifest>> Run() {
    manifest_.fields().id = request_.id;
    CV_RETURN_IF_ERROR(ImportNodes());
    CV_RETURN_IF_ERROR(ImportTags());
    CV_RETURN_IF_ERROR(LinkTagsToTags());
    CV_RETURN_IF_ERROR(LinkNodesToTags());
    ImportUsers();
    CV_RETURN_IF_ERROR(LinkUsersToNodes());
    CV_RETURN_IF_ERROR(ImportGroups());
    CV_RETURN_IF_ERROR(LinkGroupsToGroups());
    CV_RETURN_IF_ERROR(LinkUsersToGroups());
    CV_RETURN_IF_ERROR(ImportNetworks());
    CV_RETURN_IF_ERROR(LinkNetworksToReachableVia());
    CV_RETURN_IF_ERROR(LinkNodesToNetworks());
    CV_RETURN_IF_ERROR(ImportZones());
    CV_RETURN_IF_ERROR(LinkZonesToZones());
    CV_RETURN_IF_ERROR(LinkNetworksToZones());
    CV_RETURN_IF_ERROR(ImportPolicies());
    manifest_.fields().seals = SealsFromRequest(request_.seals);
    return std::move(manifest_).Build();
  }

 private:
  base::Error ImportNodes() {
    Manifest::Fields& m = manifest_.fields();
    m.nodes.reserve(CountOf(request_.nodes));
    if (!request_.nodes) return {};
    for (const msg::ManifestNode& in : *request_.nodes) {
      if (in.id.empty()) return base::Errorf("node {} is missing id", base::Quote(in.name));
      Node* node = manifest_.NewRecord<Node>();
      node->id = in.id;
      node->name = in.name;
      node->origin = OriginOrManual(in.origin);
      node->address = in.address;
      node->is_self = in.is_self.value_or(false);
      node->is_ingress = in.is_ingress.value_or(false);
      node->is_egress = in.is_egress.value_or(false);
      node->is_router = in.is_router.value_or(false);
      node->platform = in.platform;
      node->os = in.os;
      node->arch = in.arch;
      node->version = in.version;
      node->owner_email = in.owner_email;
      node->with_tag_ids = ValueOrEmpty(in.with_tag_ids);
      node->network_ids = ValueOrEmpty(in.network_ids);
      Register(node, node->id, m.nodes, m.nodes_by_id);
      if (node->is_self) m.this_node = node;
      if (node->is_ingress) m.ingress_nodes.push_back(node);
    }
    return {};
  }

  base::Error ImportTags() {
    Manifest::Fields& m = manifest_.fields();
    m.tags.reserve(CountOf(request_.tags));
    if (!request_.tags) return {};
    for (const msg::ManifestTag& in : *request_.tags) {
      if (in.id.empty()) return base::Errorf("tag {} is missing id", base::Quote(in.name));
      Tag* tag = manifest_.NewRecord<Tag>();
      tag->id = in.id;
      tag->name = in.name;
      tag->origin = OriginOrManual(in.origin);
      tag->with_tag_ids = ValueOrEmpty(in.with_tag_ids);
      tag->include = ValueOrEmpty(in.include);
      tag->exclude = ValueOrEmpty(in.exclude);
      Register(tag, tag->id, m.tags, m.tags_by_id);
    }
    return {};
  }

  base::Error LinkTagsToTags() {
    return LinkAll(
        manifest_.fields().tags, manifest_.fields().tags_by_id,
        [](const Tag& t) -> const std::vector<std::string>& { return t.with_tag_ids; },
        [](const Tag& t) { return t.name; },
        [](Tag& r, Tag& f) {
          f.tags_by_id.insert_or_assign(r.id, &r);
          r.with_tags_by_id.insert_or_assign(f.id, &f);
        },
        "tag id {}, referred to by tag {} does not exist");
  }

  base::Error LinkNodesToTags() {
    return LinkAll(
        manifest_.fields().nodes, manifest_.fields().tags_by_id,
        [](const Node& n) -> const std::vector<std::string>& { return n.with_tag_ids; },
        [](const Node& n) { return n.name; },
        [](Node& r, Tag& f) {
          f.nodes_by_id.insert_or_assign(r.id, &r);
          r.with_tags_by_id.insert_or_assign(f.id, &f);
        },
        "tag id {}, referred to by node {} does not exist");
  }

  void ImportUsers() {
    Manifest::Fields& m = manifest_.fields();
    m.users.reserve(CountOf(request_.users));
    if (!request_.users) return;
    for (const msg::ManifestUser& in : *request_.users) {
      User* user = manifest_.NewRecord<User>();
      user->email = in.email;
      user->origin = OriginOrManual(in.origin);
      user->password_hash = in.password_hash;
      user->mobile = in.mobile;
      user->role = in.role;
      user->in_group_ids = ValueOrEmpty(in.in_group_ids);
      Register(user, user->email, m.users, m.users_by_email);
    }
  }

  base::Error LinkUsersToNodes() {
    return LinkAll(
        manifest_.fields().nodes, manifest_.fields().users_by_email,
        [](const Node& n) {
          return n.owner_email ? std::vector<std::string>{*n.owner_email}
                               : std::vector<std::string>();
        },
        [](const Node& n) { return n.name; },
        [](Node& r, User& f) {
          f.nodes_by_id.insert_or_assign(r.id, &r);
          r.owner = &f;
        },
        "user {}, referred to by node {} does not exist");
  }

  base::Error ImportGroups() {
    Manifest::Fields& m = manifest_.fields();
    m.groups.reserve(CountOf(request_.groups));
    if (!request_.groups) return {};
    for (const msg::ManifestGroup& in : *request_.groups) {
      if (in.id.empty()) return base::Errorf("group {} is missing id", base::Quote(in.name));
      Group* group = manifest_.NewRecord<Group>();
      group->id = in.id;
      group->name = in.name;
      group->origin = OriginOrManual(in.origin);
      group->in_group_ids = ValueOrEmpty(in.in_group_ids);
      group->include = ValueOrEmpty(in.include);
      group->exclude = ValueOrEmpty(in.exclude);
      Register(group, group->id, m.groups, m.groups_by_id);
    }
    return {};
  }

  base::Error LinkGroupsToGroups() {
    return LinkAll(
        manifest_.fields().groups, manifest_.fields().groups_by_id,
        [](const Group& g) -> const std::vector<std::string>& { return g.in_group_ids; },
        [](const Group& g) { return g.name; },
        [](Group& r, Group& f) {
          f.groups_by_id.insert_or_assign(r.id, &r);
          r.in_groups_by_id.insert_or_assign(f.id, &f);
        },
        "group id {}, referred to by group {} does not exist");
  }

  base::Error LinkUsersToGroups() {
    return LinkAll(
        manifest_.fields().users, manifest_.fields().groups_by_id,
        [](const User& u) -> const std::vector<std::string>& { return u.in_group_ids; },
        [](const User& u) { return u.email; },
        [](User& r, Group& f) {
          f.users_by_email.insert_or_assign(r.email, &r);
          r.in_groups_by_id.insert_or_assign(f.id, &f);
        },
        "group id {}, referred to by user {} does not exist");
  }

  base::Error ImportNetworks() {
    Manifest::Fields& m = manifest_.fields();
    m.networks.reserve(CountOf(request_.networks));
    if (!request_.networks) return {};
    for (const msg::ManifestNetwork& in : *request_.networks) {
      if (in.id.empty()) return base::Errorf("network {} is missing id", base::Quote(in.name));
      Network* network = manifest_.NewRecord<Network>();
      network->id = in.id;
      network->name = in.name;
      network->services = Services::Present();
      if (in.services) {
        network->services.reserve(in.services->size());
        for (const msg::ManifestService& service : *in.services) {
          network->services.push_back(NewServiceFromRequest(service));
        }
      }
      network->addresses = NetworkAddressesFromRequest(in);
      if (!network->addresses.empty()) network->address = network->addresses.front();
      network->type = in.type;
      network->origin = OriginOrManual(in.origin);
      network->reachable_via_ids = ValueOrEmpty(in.reachable_via_ids);
      network->reachable_via_include = ValueOrEmpty(in.reachable_via_include);
      network->reachable_via_exclude = ValueOrEmpty(in.reachable_via_exclude);
      network->in_zone_ids = ValueOrEmpty(in.in_zone_ids);
      Register(network, network->id, m.networks, m.networks_by_id);
    }
    return {};
  }

  base::Error LinkNetworksToReachableVia() {
    return LinkAll(
        manifest_.fields().networks, manifest_.fields().networks_by_id,
        [](const Network& n) -> const std::vector<std::string>& { return n.reachable_via_ids; },
        [](const Network& n) { return n.name; },
        [](Network& r, Network& f) { r.reachable_via_by_id.insert_or_assign(f.id, &f); },
        "network id {}, referred to by network {} reachableVia does not exist");
  }

  base::Error LinkNodesToNetworks() {
    return LinkAll(
        manifest_.fields().nodes, manifest_.fields().networks_by_id,
        [](const Node& n) -> const std::vector<std::string>& { return n.network_ids; },
        [](const Node& n) { return n.name; },
        [](Node& r, Network& f) {
          f.nodes_by_id.insert_or_assign(r.id, &r);
          r.networks_by_id.insert_or_assign(f.id, &f);
        },
        "network id {}, referred to by node {} does not exist");
  }

  base::Error ImportZones() {
    Manifest::Fields& m = manifest_.fields();
    m.zones.reserve(CountOf(request_.zones));
    if (!request_.zones) return {};
    for (const msg::ManifestZone& in : *request_.zones) {
      if (in.id.empty()) return base::Errorf("zone {} is missing id", base::Quote(in.name));
      Zone* zone = manifest_.NewRecord<Zone>();
      zone->id = in.id;
      zone->name = in.name;
      zone->origin = OriginOrManual(in.origin);
      zone->in_zone_ids = ValueOrEmpty(in.in_zone_ids);
      zone->include = ValueOrEmpty(in.include);
      zone->exclude = ValueOrEmpty(in.exclude);
      Register(zone, zone->id, m.zones, m.zones_by_id);
    }
    return {};
  }

  base::Error LinkZonesToZones() {
    return LinkAll(
        manifest_.fields().zones, manifest_.fields().zones_by_id,
        [](const Zone& z) -> const std::vector<std::string>& { return z.in_zone_ids; },
        [](const Zone& z) { return z.name; },
        [](Zone& r, Zone& f) {
          f.zones_by_id.insert_or_assign(r.id, &r);
          r.in_zones_by_id.insert_or_assign(f.id, &f);
        },
        "zone id {}, referred to by zone {} does not exist");
  }

  base::Error LinkNetworksToZones() {
    return LinkAll(
        manifest_.fields().networks, manifest_.fields().zones_by_id,
        [](const Network& n) -> const std::vector<std::string>& { return n.in_zone_ids; },
        [](const Network& n) { return n.name; },
        [](Network& r, Zone& f) {
          f.networks_by_id.insert_or_assign(r.id, &r);
          r.in_zones_by_id.insert_or_assign(f.id, &f);
        },
        "zone id {}, referred to by network {} does not exist");
  }

  base::Error ImportPolicies() {
    Manifest::Fields& m = manifest_.fields();
    const std::size_t count = CountOf(request_.policies);
    m.policies.reserve(count);
    m.active_policies.reserve(count);
    m.inactive_policies.reserve(count);
    if (!request_.policies) return {};
    for (std::size_t i = 0; i < count; ++i) {
      base::Result<ImportedPolicy> imported =
          ImportPolicyFromRequest((*request_.policies)[i], manifest_.manifest(), at_);
      if (!imported.ok()) return base::Errorf("policy at index {}: {}", i, imported.error());
      m.policies.push_back(imported->policy);
      (imported->active ? m.active_policies : m.inactive_policies).push_back(imported->policy);
      const base::Time next = imported->next_change;
      if (!next.IsZero() &&
          (m.next_activity_change_time.IsZero() || next < m.next_activity_change_time)) {
        m.next_activity_change_time = next;
      }
    }
    m.policies.SortForManifest();
    m.active_policies.SortForManifest();
    m.inactive_policies.SortForManifest();
    return {};
  }

  const msg::ManifestRequest& request_;
  const base::Time at_;
  ManifestBuilder manifest_;
};

}  // namespace

base::Result<std::shared_ptr<Manifest>> ImportManifestAt(const msg::ManifestRequest& request,
                                                         base::Time at) {
  return Importer(request, at).Run();
}

base::Result<std::shared_ptr<Manifest>> ImportVerifiedManifestAt(
    const msg::ManifestRequest& request, base::Time at) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<Manifest> manifest, ImportManifestAt(request, at));
  const SealRef seal = manifest->seals().GetVersion(kSealVersionSecurityManifest);
  if (!seal) return base::Errorf("missing seal version {}", kSealVersionSecurityManifest);
  CV_ASSIGN_OR_RETURN(const std::string hash, manifest->ComputeHash());
  if (seal->hash != hash) {
    return base::Errorf("hash mismatch: received {}, computed {}", base::Quote(seal->hash),
                        base::Quote(hash));
  }
  return manifest;
}

}  // namespace cv::security
