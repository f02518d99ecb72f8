// The graph's indexes and static relations, the network-shape check, the member sets and the
// resolution queries.
#include "pkg/security/membership_graph.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/security/group.h"
#include "pkg/security/manifest.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

// A reference that owns the manifest's record store, from whichever record comes first.
std::shared_ptr<const void> AnyRecordOwner(const Manifest& m) {
  if (!m.Users.empty()) return m.Users.front()->Ref();
  if (!m.Groups.empty()) return m.Groups.front()->Ref();
  if (!m.Nodes.empty()) return m.Nodes.front()->Ref();
  if (!m.Tags.empty()) return m.Tags.front()->Ref();
  if (!m.Networks.empty()) return m.Networks.front()->Ref();
  if (!m.Zones.empty()) return m.Zones.front()->Ref();
  return nullptr;
}

template <class Record, class KeyOf>
void IndexAll(const std::vector<Record*>& records, KeyOf key_of,
              std::map<std::string, const Record*, std::less<>>& index) {
  for (const Record* record : records) index.insert_or_assign(std::string(key_of(*record)), record);
}

// Records both directions of a relation when the linked entity is in the index, else the
// message.
template <class Index>
void Relate(const Index& index, const std::string& from, const std::string& to,
            RelationMap& forward, RelationMap& backward, std::vector<std::string>& messages,
            std::string message) {
  if (!index.contains(to)) {
    messages.push_back(std::move(message));
    return;
  }
  forward[from].insert(to);
  backward[to].insert(from);
}

template <class Record>
Entities EntitiesOf(const std::vector<const Record*>& records) {
  Entities out;
  out.reserve(records.size());
  for (const Record* record : records) out.push_back(record->Ref());
  return out;
}

}  // namespace

DynamicMembershipGraph::DynamicMembershipGraph(const Manifest& manifest)
    : records_alive_(AnyRecordOwner(manifest)),
      network_reachability_(NewNetworkReachabilityGraph(manifest.Nodes, manifest.Networks)) {
  BuildIndexes(manifest);
}

DynamicMembershipGraph::~DynamicMembershipGraph() = default;

void DynamicMembershipGraph::BuildIndexes(const Manifest& m) {
  const auto id = [](const auto& r) -> std::string_view { return r.ID; };
  const auto name = [](const auto& r) -> std::string_view { return r.Name; };
  IndexAll(
      m.Users, [](const User& u) -> std::string_view { return u.Email; }, users_by_email_);
  IndexAll(m.Groups, id, groups_by_id_);
  IndexAll(m.Groups, name, groups_by_name_);
  IndexAll(m.Nodes, id, nodes_by_id_);
  IndexAll(m.Nodes, name, nodes_by_name_);
  IndexAll(m.Tags, id, tags_by_id_);
  IndexAll(m.Tags, name, tags_by_name_);
  IndexAll(m.Networks, id, networks_by_id_);
  IndexAll(m.Networks, name, networks_by_name_);
  IndexAll(m.Zones, id, zones_by_id_);
  IndexAll(m.Zones, name, zones_by_name_);
  const auto number = [this](const auto& index, std::vector<const Entity*>& records) {
    for (const auto& [key, record] : index) {
      dense_ids_.emplace(record, static_cast<DenseId>(records.size()));
      records.push_back(record);
    }
  };
  number(users_by_email_, members_[kGroups]);
  number(nodes_by_id_, members_[kTags]);
  number(networks_by_id_, members_[kZones]);
  number(groups_by_id_, aggregates_[kGroups].aggregates);
  number(tags_by_id_, aggregates_[kTags].aggregates);
  number(zones_by_id_, aggregates_[kZones].aggregates);
}

void DynamicMembershipGraph::BuildAggregateTables() {
  const auto dense = [this](const auto& index, std::string_view key) {
    auto it = index.find(key);
    return it == index.end() ? kNoId : dense_ids_.at(it->second);
  };
  const auto table = [&](AggregateKind kind, std::string_view type, std::string_view member_type,
                         const auto& aggregate_index, const auto& member_index,
                         const RelationMap& static_members, const RelationMap& nested) {
    AggregateTable& t = aggregates_[kind];
    t.type = type;
    t.member_type = member_type;
    const std::size_t n = t.aggregates.size();
    t.static_members.assign(n, {});
    t.nested.assign(n, {});
    for (const auto& [id, aggregate] : aggregate_index) {
      const DenseId a = dense_ids_.at(aggregate);
      if (auto it = static_members.find(id); it != static_members.end()) {
        for (const std::string& key : it->second)
          t.static_members[a].push_back(dense(member_index, key));
        std::sort(t.static_members[a].begin(), t.static_members[a].end());
      }
      if (auto it = nested.find(id); it != nested.end()) {
        for (const std::string& child : it->second)
          t.nested[a].push_back(dense(aggregate_index, child));
      }
      t.include.push_back(&SelectorList(aggregate->Include));
      t.exclude.push_back(&SelectorList(aggregate->Exclude));
    }
  };
  table(kGroups, kSelectorTypeGroup, kSelectorTypeUser, groups_by_id_, users_by_email_,
        group_users_, group_groups_);
  table(kTags, kSelectorTypeTag, kSelectorTypeNode, tags_by_id_, nodes_by_id_, tag_nodes_,
        tag_tags_);
  table(kZones, kSelectorTypeZone, kSelectorTypeNetwork, zones_by_id_, networks_by_id_,
        zone_networks_, zone_zones_);
  user_node_ids_.assign(members_[kGroups].size(), {});
  for (const auto& [email, nodes] : user_nodes_) {
    IdSet& ids = user_node_ids_[dense(users_by_email_, email)];
    for (const std::string& node : nodes) ids.push_back(dense(nodes_by_id_, node));
    std::sort(ids.begin(), ids.end());
  }
}

void DynamicMembershipGraph::BuildStaticRelationships(const Manifest& m) {
  std::vector<std::string>& out = messages_;
  for (const User* user : m.Users) {
    for (const auto& [group_id, group] : user->InGroupsByID) {
      Relate(groups_by_id_, user->Email, group_id, user_in_groups_, group_users_, out,
             fmt::format("user:{} references missing group:{}", user->Email, group_id));
    }
  }
  for (const Group* group : m.Groups) {
    for (const auto& [parent_id, parent] : group->InGroupsByID) {
      Relate(groups_by_id_, group->ID, parent_id, group_in_groups_, group_groups_, out,
             fmt::format("group:{} references missing group:{}", group->ID, parent_id));
    }
  }
  for (const Node* node : m.Nodes) {
    if (node->OwnerEmail) {
      const std::string& email = *node->OwnerEmail;
      if (users_by_email_.contains(email)) {
        node_owners_.insert_or_assign(node->ID, email);
        user_nodes_[email].insert(node->ID);
      } else {
        out.push_back(fmt::format("node:{} references missing user:{}", node->ID, email));
      }
    }
    for (const auto& [tag_id, tag] : node->WithTagsByID) {
      Relate(tags_by_id_, node->ID, tag_id, node_with_tags_, tag_nodes_, out,
             fmt::format("node:{} references missing tag:{}", node->ID, tag_id));
    }
    for (const auto& [network_id, network] : node->NetworksByID) {
      Relate(networks_by_id_, node->ID, network_id, node_networks_, network_nodes_, out,
             fmt::format("node:{} references missing network:{}", node->ID, network_id));
    }
  }
  for (const Tag* tag : m.Tags) {
    for (const auto& [parent_id, parent] : tag->WithTagsByID) {
      Relate(tags_by_id_, tag->ID, parent_id, tag_with_tags_, tag_tags_, out,
             fmt::format("tag:{} references missing tag:{}", tag->ID, parent_id));
    }
  }
  for (const Network* network : m.Networks) {
    for (const auto& [zone_id, zone] : network->InZonesByID) {
      Relate(zones_by_id_, network->ID, zone_id, network_in_zones_, zone_networks_, out,
             fmt::format("network:{} references missing zone:{}", network->ID, zone_id));
    }
  }
  for (const Zone* zone : m.Zones) {
    for (const auto& [parent_id, parent] : zone->InZonesByID) {
      Relate(zones_by_id_, zone->ID, parent_id, zone_in_zones_, zone_zones_, out,
             fmt::format("zone:{} references missing zone:{}", zone->ID, parent_id));
    }
  }
}

std::vector<std::string> DynamicMembershipGraph::ValidateNetworkShapes() const {
  std::vector<std::string> messages;
  for (const auto& [id, network] : networks_by_id_) {
    const bool service_type = network->Type.value_or("") == "service";
    if (service_type && network->Services.empty()) {
      messages.push_back(
          fmt::format("network:{} type service requires at least one service", network->Name));
    } else if (!service_type && !network->Services.empty()) {
      messages.push_back(
          fmt::format("network:{} only service networks can have services", network->Name));
    }
  }
  return messages;
}

DynamicMembershipGraph::DenseId DynamicMembershipGraph::AggregateId(AggregateKind kind,
                                                                    const Entity& aggregate) const {
  if (auto it = dense_ids_.find(&aggregate); it != dense_ids_.end()) return it->second;
  const Entity* indexed = kind == kGroups ? LookupByKey(kSelectorTypeGroup, aggregate.EntityID())
                          : kind == kTags ? LookupByKey(kSelectorTypeTag, aggregate.EntityID())
                                          : LookupByKey(kSelectorTypeZone, aggregate.EntityID());
  return indexed == nullptr ? kNoId : dense_ids_.at(indexed);
}

DynamicMembershipGraph::DenseId DynamicMembershipGraph::MemberId(AggregateKind kind,
                                                                 const Entity& member) const {
  if (auto it = dense_ids_.find(&member); it != dense_ids_.end()) return it->second;
  const Entity* indexed = LookupByKey(aggregates_[kind].member_type, member.EntityID());
  return indexed == nullptr ? kNoId : dense_ids_.at(indexed);
}

const DynamicMembershipGraph::IdSet& DynamicMembershipGraph::MemberIds(AggregateKind kind,
                                                                       DenseId aggregate) const {
  static const IdSet kNone;
  const std::vector<MemberSetRef>& sets =
      active_snapshot_ != nullptr ? active_snapshot_->members[kind] : installed_[kind];
  if (aggregate >= sets.size()) return kNone;
  return sets[aggregate]->ids;
}

Entities DynamicMembershipGraph::MemberEntities(AggregateKind kind, const Entity* aggregate) const {
  if (aggregate == nullptr) return {};
  const DenseId a = AggregateId(kind, *aggregate);
  if (a == kNoId) return {};
  const IdSet& ids = MemberIds(kind, a);
  Entities out;
  out.reserve(ids.size());
  for (const DenseId id : ids) out.push_back(members_[kind][id]->Ref());
  return out;
}

Entities DynamicMembershipGraph::ResolveGroup(const Group* group) const {
  return MemberEntities(kGroups, group);
}

Entities DynamicMembershipGraph::ResolveTag(const Tag* tag) const {
  return MemberEntities(kTags, tag);
}

Entities DynamicMembershipGraph::ResolveZone(const Zone* zone) const {
  return MemberEntities(kZones, zone);
}

Entities DynamicMembershipGraph::ResolveAggregate(const EntityRef& entity) const {
  if (!entity) return {};
  if (const auto* group = dynamic_cast<const Group*>(entity.get())) return ResolveGroup(group);
  if (const auto* tag = dynamic_cast<const Tag*>(entity.get())) return ResolveTag(tag);
  if (const auto* zone = dynamic_cast<const Zone*>(entity.get())) return ResolveZone(zone);
  return Entities{entity};
}

Entities DynamicMembershipGraph::ResolveNetworkNodes(const Network* network) const {
  return EntitiesOf(network_reachability_->ReachableNodes(network));
}

Entities DynamicMembershipGraph::ResolveNodeNetworks(const Node* node) const {
  return EntitiesOf(network_reachability_->ReachableNetworks(node));
}

Entities DynamicMembershipGraph::ResolveNetworksReachableThrough(const Network* network) const {
  return EntitiesOf(network_reachability_->ReachableFromClosure(network));
}

std::vector<NetworkForwardingNode> DynamicMembershipGraph::ResolveNetworkForwardingNodes(
    const Network* network) const {
  return network_reachability_->ForwardingNodes(network);
}

}  // namespace cv::security
