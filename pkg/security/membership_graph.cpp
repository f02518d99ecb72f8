// The graph's indexes and static relations, the network-shape check, the member sets and the
// resolution queries.
#include "pkg/security/membership_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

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
  if (!m.users().empty()) return m.users().front()->Ref();
  if (!m.groups().empty()) return m.groups().front()->Ref();
  if (!m.nodes().empty()) return m.nodes().front()->Ref();
  if (!m.tags().empty()) return m.tags().front()->Ref();
  if (!m.networks().empty()) return m.networks().front()->Ref();
  if (!m.zones().empty()) return m.zones().front()->Ref();
  return nullptr;
}

template <class Record, class KeyOf>
void IndexAll(const std::vector<Record*>& records, KeyOf key_of,
              std::map<std::string_view, const Record*, std::less<>>& index) {
  for (const Record* record : records) index.insert_or_assign(key_of(*record), record);
}

// Records both directions of a relation when the linked entity is in the index, else the
// message.
template <class Index, class Message>
void Relate(const Index& index, const std::string& from, const std::string& to,
            RelationMap& forward, RelationMap& backward, std::vector<std::string>& messages,
            Message message) {
  if (!index.contains(to)) {
    messages.push_back(message());
    return;
  }
  forward[from].insert(to);
  backward[to].insert(from);
}

void SortUnique(std::vector<std::uint32_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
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
      network_reachability_(NewNetworkReachabilityGraph(manifest.nodes(), manifest.networks())) {
  BuildIndexes(manifest);
}

DynamicMembershipGraph::~DynamicMembershipGraph() = default;

void DynamicMembershipGraph::BuildIndexes(const Manifest& m) {
  const auto id = [](const auto& r) -> std::string_view { return r.id; };
  const auto name = [](const auto& r) -> std::string_view { return r.name; };
  IndexAll(
      m.users(), [](const User& u) -> std::string_view { return u.email; }, users_by_email_);
  IndexAll(m.groups(), id, groups_by_id_);
  IndexAll(m.groups(), name, groups_by_name_);
  IndexAll(m.nodes(), id, nodes_by_id_);
  IndexAll(m.nodes(), name, nodes_by_name_);
  IndexAll(m.tags(), id, tags_by_id_);
  IndexAll(m.tags(), name, tags_by_name_);
  IndexAll(m.networks(), id, networks_by_id_);
  IndexAll(m.networks(), name, networks_by_name_);
  IndexAll(m.zones(), id, zones_by_id_);
  IndexAll(m.zones(), name, zones_by_name_);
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
  const std::array<std::pair<std::string_view, std::string_view>, kAggregateKinds> types{{
      {kSelectorTypeGroup, kSelectorTypeUser},
      {kSelectorTypeTag, kSelectorTypeNode},
      {kSelectorTypeZone, kSelectorTypeNetwork},
  }};
  for (const AggregateKind kind : {kGroups, kTags, kZones}) {
    AggregateTable& table = aggregates_[kind];
    std::tie(table.type, table.member_type) = types[kind];
    table.static_members.assign(table.aggregates.size(), {});
    table.nested.assign(table.aggregates.size(), {});
  }
  user_node_ids_.assign(members_[kGroups].size(), {});
  node_owner_ids_.assign(members_[kTags].size(), kNoId);
}

void DynamicMembershipGraph::BuildAggregateTables() {
  const auto table = [&](AggregateKind kind, const auto& aggregate_index,
                         const RelationMap& nested) {
    AggregateTable& t = aggregates_[kind];
    for (const auto& [id, aggregate] : aggregate_index) {
      const DenseId a = dense_ids_.at(aggregate);
      SortUnique(t.static_members[a]);
      if (auto it = nested.find(id); it != nested.end()) {
        for (const std::string& child : it->second) {
          t.nested[a].push_back(dense_ids_.at(aggregate_index.find(child)->second));
        }
      }
      t.include.push_back(&SelectorList(aggregate->include));
      t.exclude.push_back(&SelectorList(aggregate->exclude));
    }
  };
  table(kGroups, groups_by_id_, group_groups_);
  table(kTags, tags_by_id_, tag_tags_);
  table(kZones, zones_by_id_, zone_zones_);
  for (IdSet& ids : user_node_ids_) SortUnique(ids);
}

void DynamicMembershipGraph::BuildStaticRelationships(const Manifest& m) {
  std::vector<std::string>& out = messages_;
  // A member naming an aggregate: recorded among the aggregate's static members.
  const auto link = [&](AggregateKind kind, const auto& index, const Entity& member,
                        const std::string& to, auto message) {
    auto it = index.find(to);
    if (it == index.end()) {
      out.push_back(message());
      return;
    }
    aggregates_[kind].static_members[dense_ids_.at(it->second)].push_back(MemberId(kind, member));
  };
  for (const User* user : m.users()) {
    for (const auto& [group_id, group] : user->in_groups_by_id) {
      link(kGroups, groups_by_id_, *user, group_id, [&] {
        return fmt::format("user:{} references missing group:{}", user->email, group_id);
      });
    }
  }
  for (const Group* group : m.groups()) {
    for (const auto& [parent_id, parent] : group->in_groups_by_id) {
      Relate(groups_by_id_, group->id, parent_id, group_in_groups_, group_groups_, out, [&] {
        return fmt::format("group:{} references missing group:{}", group->id, parent_id);
      });
    }
  }
  for (const Node* node : m.nodes()) {
    if (node->owner_email) {
      const std::string& email = *node->owner_email;
      if (auto it = users_by_email_.find(email); it != users_by_email_.end()) {
        const DenseId owner = dense_ids_.at(it->second);
        const DenseId id = MemberId(kTags, *node);
        node_owner_ids_[id] = owner;
        user_node_ids_[owner].push_back(id);
      } else {
        out.push_back(fmt::format("node:{} references missing user:{}", node->id, email));
      }
    }
    for (const auto& [tag_id, tag] : node->with_tags_by_id) {
      link(kTags, tags_by_id_, *node, tag_id,
           [&] { return fmt::format("node:{} references missing tag:{}", node->id, tag_id); });
    }
    for (const auto& [network_id, network] : node->networks_by_id) {
      if (!networks_by_id_.contains(network_id)) {
        out.push_back(fmt::format("node:{} references missing network:{}", node->id, network_id));
      }
    }
  }
  for (const Tag* tag : m.tags()) {
    for (const auto& [parent_id, parent] : tag->with_tags_by_id) {
      Relate(tags_by_id_, tag->id, parent_id, tag_with_tags_, tag_tags_, out,
             [&] { return fmt::format("tag:{} references missing tag:{}", tag->id, parent_id); });
    }
  }
  for (const Network* network : m.networks()) {
    for (const auto& [zone_id, zone] : network->in_zones_by_id) {
      link(kZones, zones_by_id_, *network, zone_id, [&] {
        return fmt::format("network:{} references missing zone:{}", network->id, zone_id);
      });
    }
  }
  for (const Zone* zone : m.zones()) {
    for (const auto& [parent_id, parent] : zone->in_zones_by_id) {
      Relate(zones_by_id_, zone->id, parent_id, zone_in_zones_, zone_zones_, out, [&] {
        return fmt::format("zone:{} references missing zone:{}", zone->id, parent_id);
      });
    }
  }
}

std::vector<std::string> DynamicMembershipGraph::ValidateNetworkShapes() const {
  std::vector<std::string> messages;
  for (const auto& [id, network] : networks_by_id_) {
    const bool service_type = network->type.value_or("") == "service";
    if (service_type && network->services.empty()) {
      messages.push_back(
          fmt::format("network:{} type service requires at least one service", network->name));
    } else if (!service_type && !network->services.empty()) {
      messages.push_back(
          fmt::format("network:{} only service networks can have services", network->name));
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
  if (const auto* group = EntityAs<Group>(entity.get())) return ResolveGroup(group);
  if (const auto* tag = EntityAs<Tag>(entity.get())) return ResolveTag(tag);
  if (const auto* zone = EntityAs<Zone>(entity.get())) return ResolveZone(zone);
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
