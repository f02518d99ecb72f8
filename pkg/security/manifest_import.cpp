#include "pkg/security/manifest_import.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings.h"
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
  Importer(const msg::ManifestRequest& request, base::Time at)
      : request_(request), at_(at), manifest_(std::make_shared<Manifest>()) {}

  base::Result<std::shared_ptr<Manifest>> Run() {
    manifest_->ID = request_.id;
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
    manifest_->Seals = SealsFromRequest(request_.seals);
    return std::move(manifest_);
  }

 private:
  base::Error ImportNodes() {
    Manifest& m = *manifest_;
    m.Nodes.reserve(CountOf(request_.nodes));
    if (!request_.nodes) return {};
    for (const msg::ManifestNode& in : *request_.nodes) {
      if (in.id.empty()) return base::Errorf("node {} is missing id", base::Quote(in.name));
      Node* node = m.NewRecord<Node>();
      node->ID = in.id;
      node->Name = in.name;
      node->Origin = OriginOrManual(in.origin);
      node->Address = in.address;
      node->IsSelf = in.is_self.value_or(false);
      node->IsIngress = in.is_ingress.value_or(false);
      node->IsEgress = in.is_egress.value_or(false);
      node->IsRouter = in.is_router.value_or(false);
      node->Platform = in.platform;
      node->OS = in.os;
      node->Arch = in.arch;
      node->Version = in.version;
      node->OwnerEmail = in.owner_email;
      node->WithTagIDs = ValueOrEmpty(in.with_tag_ids);
      node->NetworkIDs = ValueOrEmpty(in.network_ids);
      Register(node, node->ID, m.Nodes, m.NodesByID);
      if (node->IsSelf) m.ThisNode = node;
      if (node->IsIngress) m.IngressNodes.push_back(node);
    }
    return {};
  }

  base::Error ImportTags() {
    Manifest& m = *manifest_;
    m.Tags.reserve(CountOf(request_.tags));
    if (!request_.tags) return {};
    for (const msg::ManifestTag& in : *request_.tags) {
      if (in.id.empty()) return base::Errorf("tag {} is missing id", base::Quote(in.name));
      Tag* tag = m.NewRecord<Tag>();
      tag->ID = in.id;
      tag->Name = in.name;
      tag->Origin = OriginOrManual(in.origin);
      tag->WithTagIDs = ValueOrEmpty(in.with_tag_ids);
      tag->Include = ValueOrEmpty(in.include);
      tag->Exclude = ValueOrEmpty(in.exclude);
      Register(tag, tag->ID, m.Tags, m.TagsByID);
    }
    return {};
  }

  base::Error LinkTagsToTags() {
    return LinkAll(
        manifest_->Tags, manifest_->TagsByID,
        [](const Tag& t) -> const std::vector<std::string>& { return t.WithTagIDs; },
        [](const Tag& t) { return t.Name; },
        [](Tag& r, Tag& f) {
          f.TagsByID.insert_or_assign(r.ID, &r);
          r.WithTagsByID.insert_or_assign(f.ID, &f);
        },
        "tag id {}, referred to by tag {} does not exist");
  }

  base::Error LinkNodesToTags() {
    return LinkAll(
        manifest_->Nodes, manifest_->TagsByID,
        [](const Node& n) -> const std::vector<std::string>& { return n.WithTagIDs; },
        [](const Node& n) { return n.Name; },
        [](Node& r, Tag& f) {
          f.NodesByID.insert_or_assign(r.ID, &r);
          r.WithTagsByID.insert_or_assign(f.ID, &f);
        },
        "tag id {}, referred to by node {} does not exist");
  }

  void ImportUsers() {
    Manifest& m = *manifest_;
    m.Users.reserve(CountOf(request_.users));
    if (!request_.users) return;
    for (const msg::ManifestUser& in : *request_.users) {
      User* user = m.NewRecord<User>();
      user->Email = in.email;
      user->Origin = OriginOrManual(in.origin);
      user->PasswordHash = in.password_hash;
      user->Mobile = in.mobile;
      user->Role = in.role;
      user->InGroupIDs = ValueOrEmpty(in.in_group_ids);
      Register(user, user->Email, m.Users, m.UsersByEmail);
    }
  }

  base::Error LinkUsersToNodes() {
    return LinkAll(
        manifest_->Nodes, manifest_->UsersByEmail,
        [](const Node& n) {
          return n.OwnerEmail ? std::vector<std::string>{*n.OwnerEmail}
                              : std::vector<std::string>();
        },
        [](const Node& n) { return n.Name; },
        [](Node& r, User& f) {
          f.NodesByID.insert_or_assign(r.ID, &r);
          r.Owner = &f;
        },
        "user {}, referred to by node {} does not exist");
  }

  base::Error ImportGroups() {
    Manifest& m = *manifest_;
    m.Groups.reserve(CountOf(request_.groups));
    if (!request_.groups) return {};
    for (const msg::ManifestGroup& in : *request_.groups) {
      if (in.id.empty()) return base::Errorf("group {} is missing id", base::Quote(in.name));
      Group* group = m.NewRecord<Group>();
      group->ID = in.id;
      group->Name = in.name;
      group->Origin = OriginOrManual(in.origin);
      group->InGroupIDs = ValueOrEmpty(in.in_group_ids);
      group->Include = ValueOrEmpty(in.include);
      group->Exclude = ValueOrEmpty(in.exclude);
      Register(group, group->ID, m.Groups, m.GroupsByID);
    }
    return {};
  }

  base::Error LinkGroupsToGroups() {
    return LinkAll(
        manifest_->Groups, manifest_->GroupsByID,
        [](const Group& g) -> const std::vector<std::string>& { return g.InGroupIDs; },
        [](const Group& g) { return g.Name; },
        [](Group& r, Group& f) {
          f.GroupsByID.insert_or_assign(r.ID, &r);
          r.InGroupsByID.insert_or_assign(f.ID, &f);
        },
        "group id {}, referred to by group {} does not exist");
  }

  base::Error LinkUsersToGroups() {
    return LinkAll(
        manifest_->Users, manifest_->GroupsByID,
        [](const User& u) -> const std::vector<std::string>& { return u.InGroupIDs; },
        [](const User& u) { return u.Email; },
        [](User& r, Group& f) {
          f.UsersByEmail.insert_or_assign(r.Email, &r);
          r.InGroupsByID.insert_or_assign(f.ID, &f);
        },
        "group id {}, referred to by user {} does not exist");
  }

  base::Error ImportNetworks() {
    Manifest& m = *manifest_;
    m.Networks.reserve(CountOf(request_.networks));
    if (!request_.networks) return {};
    for (const msg::ManifestNetwork& in : *request_.networks) {
      if (in.id.empty()) return base::Errorf("network {} is missing id", base::Quote(in.name));
      Network* network = m.NewRecord<Network>();
      network->ID = in.id;
      network->Name = in.name;
      network->Services = Services::Present();
      if (in.services) {
        network->Services.reserve(in.services->size());
        for (const msg::ManifestService& service : *in.services) {
          network->Services.push_back(NewServiceFromRequest(service));
        }
      }
      network->Addresses = NetworkAddressesFromRequest(in);
      if (!network->Addresses.empty()) network->Address = network->Addresses.front();
      network->Type = in.type;
      network->Origin = OriginOrManual(in.origin);
      network->ReachableViaIDs = ValueOrEmpty(in.reachable_via_ids);
      network->ReachableViaInclude = ValueOrEmpty(in.reachable_via_include);
      network->ReachableViaExclude = ValueOrEmpty(in.reachable_via_exclude);
      network->InZoneIDs = ValueOrEmpty(in.in_zone_ids);
      Register(network, network->ID, m.Networks, m.NetworksByID);
    }
    return {};
  }

  base::Error LinkNetworksToReachableVia() {
    return LinkAll(
        manifest_->Networks, manifest_->NetworksByID,
        [](const Network& n) -> const std::vector<std::string>& { return n.ReachableViaIDs; },
        [](const Network& n) { return n.Name; },
        [](Network& r, Network& f) { r.ReachableViaByID.insert_or_assign(f.ID, &f); },
        "network id {}, referred to by network {} reachableVia does not exist");
  }

  base::Error LinkNodesToNetworks() {
    return LinkAll(
        manifest_->Nodes, manifest_->NetworksByID,
        [](const Node& n) -> const std::vector<std::string>& { return n.NetworkIDs; },
        [](const Node& n) { return n.Name; },
        [](Node& r, Network& f) {
          f.NodesByID.insert_or_assign(r.ID, &r);
          r.NetworksByID.insert_or_assign(f.ID, &f);
        },
        "network id {}, referred to by node {} does not exist");
  }

  base::Error ImportZones() {
    Manifest& m = *manifest_;
    m.Zones.reserve(CountOf(request_.zones));
    if (!request_.zones) return {};
    for (const msg::ManifestZone& in : *request_.zones) {
      if (in.id.empty()) return base::Errorf("zone {} is missing id", base::Quote(in.name));
      Zone* zone = m.NewRecord<Zone>();
      zone->ID = in.id;
      zone->Name = in.name;
      zone->Origin = OriginOrManual(in.origin);
      zone->InZoneIDs = ValueOrEmpty(in.in_zone_ids);
      zone->Include = ValueOrEmpty(in.include);
      zone->Exclude = ValueOrEmpty(in.exclude);
      Register(zone, zone->ID, m.Zones, m.ZonesByID);
    }
    return {};
  }

  base::Error LinkZonesToZones() {
    return LinkAll(
        manifest_->Zones, manifest_->ZonesByID,
        [](const Zone& z) -> const std::vector<std::string>& { return z.InZoneIDs; },
        [](const Zone& z) { return z.Name; },
        [](Zone& r, Zone& f) {
          f.ZonesByID.insert_or_assign(r.ID, &r);
          r.InZonesByID.insert_or_assign(f.ID, &f);
        },
        "zone id {}, referred to by zone {} does not exist");
  }

  base::Error LinkNetworksToZones() {
    return LinkAll(
        manifest_->Networks, manifest_->ZonesByID,
        [](const Network& n) -> const std::vector<std::string>& { return n.InZoneIDs; },
        [](const Network& n) { return n.Name; },
        [](Network& r, Zone& f) {
          f.NetworksByID.insert_or_assign(r.ID, &r);
          r.InZonesByID.insert_or_assign(f.ID, &f);
        },
        "zone id {}, referred to by network {} does not exist");
  }

  base::Error ImportPolicies() {
    Manifest& m = *manifest_;
    const std::size_t count = CountOf(request_.policies);
    m.Policies.reserve(count);
    m.ActivePolicies.reserve(count);
    m.InactivePolicies.reserve(count);
    if (!request_.policies) return {};
    for (std::size_t i = 0; i < count; ++i) {
      base::Result<ImportedPolicy> imported =
          ImportPolicyFromRequest((*request_.policies)[i], m, at_);
      if (!imported.ok()) return base::Errorf("policy at index {}: {}", i, imported.error());
      m.Policies.push_back(imported->policy);
      (imported->active ? m.ActivePolicies : m.InactivePolicies).push_back(imported->policy);
      const base::Time next = imported->next_change;
      if (!next.IsZero() &&
          (m.NextActivityChangeTime.IsZero() || next < m.NextActivityChangeTime)) {
        m.NextActivityChangeTime = next;
      }
    }
    m.Policies.SortForManifest();
    m.ActivePolicies.SortForManifest();
    m.InactivePolicies.SortForManifest();
    return {};
  }

  const msg::ManifestRequest& request_;
  const base::Time at_;
  std::shared_ptr<Manifest> manifest_;
};

}  // namespace

base::Result<std::shared_ptr<Manifest>> ImportManifestAt(const msg::ManifestRequest& request,
                                                         base::Time at) {
  return Importer(request, at).Run();
}

base::Result<std::shared_ptr<Manifest>> ImportVerifiedManifestAt(
    const msg::ManifestRequest& request, base::Time at) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<Manifest> manifest, ImportManifestAt(request, at));
  const SealRef seal = manifest->Seals.GetVersion(kSealVersionSecurityManifest);
  if (!seal) return base::Errorf("missing seal version {}", kSealVersionSecurityManifest);
  CV_ASSIGN_OR_RETURN(const std::string hash, manifest->ComputeHash());
  if (seal->Hash != hash) {
    return base::Errorf("hash mismatch: received {}, computed {}", base::Quote(seal->Hash),
                        base::Quote(hash));
  }
  return manifest;
}

}  // namespace cv::security
