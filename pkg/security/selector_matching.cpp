// Matching one candidate entity against one selector. Matching never fails: a value of the wrong
// kind, a pattern that does not compile, a text that is no prefix or version makes the condition
// false. While the fixed point runs, member sets and reachability come from the previous
// evaluation, so one match never starts another evaluation.
#include <fmt/format.h>

#include <algorithm>

#include "base/netip.h"
#include "base/strings.h"
#include "pkg/security/group.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/semver.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

// The record behind a candidate when its kind fits the selector type word, else nullptr.
template <class Record>
const Record* As(const Entity& candidate, std::string_view type, std::string_view want) {
  if (type != want) return nullptr;
  return EntityAs<Record>(&candidate);
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool CIDROperatorMatches(std::string_view actual, std::string_view op, std::string_view operand) {
  base::Result<base::Prefix> x = base::ParsePrefix(actual);
  base::Result<base::Prefix> p = base::ParsePrefix(operand);
  if (!x.ok() || !p.ok() || x->Addr().Is4() != p->Addr().Is4()) return false;
  if (op == "within") return p->Contains(x->Addr()) && x->Bits() >= p->Bits();
  if (op == "contains") return x->Contains(p->Addr()) && p->Bits() >= x->Bits();
  if (op == "overlaps") return x->Contains(p->Addr()) || p->Contains(x->Addr());
  return false;
}

bool SemverOperatorMatches(std::string_view actual, std::string_view op, std::string_view operand) {
  const std::optional<int> c = CompareSelectorVersions(actual, operand);
  if (!c) return false;
  if (op == "eq") return *c == 0;
  if (op == "lt") return *c < 0;
  if (op == "lte") return *c <= 0;
  if (op == "gt") return *c > 0;
  if (op == "gte") return *c >= 0;
  return false;
}

// "%s/%d" per service, sorted as texts and joined with ","; repeats are kept.
std::string ServicesFieldValue(const Services& services) {
  std::vector<std::string> texts;
  texts.reserve(services.size());
  for (const ServiceRef& service : services) {
    texts.push_back(fmt::format("{}/{}", service->protocol, service->port));
  }
  std::sort(texts.begin(), texts.end());
  return fmt::format("{}", fmt::join(texts, ","));
}

}  // namespace

bool DynamicMembershipGraph::MatchesSelector(const Entity& candidate, std::string_view type,
                                             const base::Json& selector,
                                             const SourceAggregate* source) {
  for (const auto& [key, value] : selector.items()) {
    if (key == "$or") {
      if (!value.is_array()) return false;
      const bool any = std::any_of(value.begin(), value.end(), [&](const base::Json& element) {
        return element.is_object() && MatchesSelector(candidate, type, element, source);
      });
      if (!any) return false;
    } else if (key == "$and") {
      if (!value.is_array()) return false;
      for (const base::Json& element : value) {
        if (!element.is_object() || !MatchesSelector(candidate, type, element, source)) {
          return false;
        }
      }
    } else if (key == "$not") {
      if (value.is_object() && MatchesSelector(candidate, type, value, source)) return false;
    } else {
      const DynamicMembershipFieldSpec* spec = FindDynamicMembershipField(type, key);
      if (spec == nullptr) return false;
      const bool holds = spec->kind == kFieldKindRelationship
                             ? MatchesRelationship(candidate, type, key, value, *spec, source)
                             : MatchesScalarField(candidate, type, key, value, *spec);
      if (!holds) return false;
    }
  }
  return true;
}

bool DynamicMembershipGraph::MatchesScalarField(const Entity& candidate, std::string_view type,
                                                std::string_view field, const base::Json& value,
                                                const DynamicMembershipFieldSpec& spec) {
  const FieldValue actual = ScalarFieldValue(candidate, type, field);
  if (value.is_null()) return actual.kind == FieldValue::Kind::kAbsent;
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const base::Json& element) {
      return ScalarValueMatches(actual, element, spec);
    });
  }
  if (value.is_object()) {
    if (value.empty()) return actual.kind != FieldValue::Kind::kAbsent;
    return OperatorObjectMatches(actual, value, spec);
  }
  return ScalarValueMatches(actual, value, spec);
}

DynamicMembershipGraph::FieldValue DynamicMembershipGraph::ScalarFieldValue(
    const Entity& candidate, std::string_view type, std::string_view field) {
  const auto text = [](std::string_view t) { return FieldValue::Text(t); };
  const auto optional_text = [&](const std::optional<std::string>& t) {
    return t ? text(*t) : FieldValue{};
  };
  const auto boolean = [](bool b) { return FieldValue::Boolean(b); };
  if (const User* user = As<User>(candidate, type, kSelectorTypeUser)) {
    if (field == "email") return text(user->email);
    if (field == "mobile") return optional_text(user->mobile);
    if (field == "role") return optional_text(user->role);
    if (field == "origin") return text(user->origin);
  } else if (const Group* group = As<Group>(candidate, type, kSelectorTypeGroup)) {
    if (field == "name") return text(group->name);
    if (field == "origin") return text(group->origin);
  } else if (const Tag* tag = As<Tag>(candidate, type, kSelectorTypeTag)) {
    if (field == "name") return text(tag->name);
    if (field == "origin") return text(tag->origin);
  } else if (const Zone* zone = As<Zone>(candidate, type, kSelectorTypeZone)) {
    if (field == "name") return text(zone->name);
    if (field == "origin") return text(zone->origin);
  } else if (const Node* node = As<Node>(candidate, type, kSelectorTypeNode)) {
    if (field == "name") return text(node->name);
    if (field == "origin") return text(node->origin);
    if (field == "address") return text(node->address);
    if (field == "version") return optional_text(node->version);
    if (field == "platform") return optional_text(node->platform);
    if (field == "os") return optional_text(node->os);
    if (field == "arch") return optional_text(node->arch);
    if (field == "isIngress") return boolean(node->is_ingress);
    if (field == "isEgress") return boolean(node->is_egress);
    if (field == "isRouter") return boolean(node->is_router);
  } else if (const Network* network = As<Network>(candidate, type, kSelectorTypeNetwork)) {
    if (field == "name") return text(network->name);
    if (field == "origin") return text(network->origin);
    if (field == "address") return text(network->address);
    if (field == "type") return optional_text(network->type);
    if (field == "addresses") {
      auto it = normalized_addresses_.find(network);
      if (it == normalized_addresses_.end()) {
        it = normalized_addresses_.emplace(network, network->NormalizedAddresses()).first;
      }
      return FieldValue::List(&it->second);
    }
    if (field == "services") {
      auto it = services_texts_.find(network);
      if (it == services_texts_.end()) {
        it = services_texts_.emplace(network, ServicesFieldValue(network->services)).first;
      }
      return text(it->second);
    }
  }
  return {};
}

bool DynamicMembershipGraph::ScalarValueMatches(const FieldValue& actual,
                                                const base::Json& expected,
                                                const DynamicMembershipFieldSpec& spec) const {
  using Kind = FieldValue::Kind;
  switch (actual.kind) {
    case Kind::kAbsent:
      return false;
    case Kind::kList:
      return std::any_of(actual.list->begin(), actual.list->end(), [&](const std::string& t) {
        return ScalarValueMatches(FieldValue::Text(t), expected, spec);
      });
    case Kind::kBoolean:
      return spec.kind == kFieldKindBoolean && expected.is_boolean() &&
             expected.get<bool>() == actual.boolean;
    case Kind::kText:
      break;
  }
  if (spec.kind == kFieldKindBoolean || !expected.is_string()) return false;
  const std::string& want = expected.get_ref<const std::string&>();
  if (spec.case_insensitive) return base::ToLower(actual.text) == base::ToLower(want);
  return actual.text == want;
}

bool DynamicMembershipGraph::OperatorObjectMatches(const FieldValue& actual,
                                                   const base::Json& operators,
                                                   const DynamicMembershipFieldSpec& spec) {
  using Kind = FieldValue::Kind;
  if (actual.kind == Kind::kAbsent) return false;
  if (actual.kind == Kind::kList) {
    return std::any_of(actual.list->begin(), actual.list->end(), [&](const std::string& t) {
      return OperatorObjectMatches(FieldValue::Text(t), operators, spec);
    });
  }
  for (const auto& [op, operand] : operators.items()) {
    bool satisfied = false;
    if (operand.is_array()) {
      satisfied = std::any_of(operand.begin(), operand.end(), [&](const base::Json& p) {
        return OperatorMatches(actual, op, p, spec);
      });
    } else {
      satisfied = OperatorMatches(actual, op, operand, spec);
    }
    if (!satisfied) return false;
  }
  return true;
}

bool DynamicMembershipGraph::OperatorMatches(const FieldValue& actual, std::string_view op,
                                             const base::Json& operand,
                                             const DynamicMembershipFieldSpec& spec) {
  if (op == "equals") return ScalarValueMatches(actual, operand, spec);
  if (actual.kind != FieldValue::Kind::kText || !operand.is_string()) return false;
  const std::string& p = operand.get_ref<const std::string&>();
  if (spec.kind == kFieldKindEmail) return EmailOperatorMatches(actual.text, op, p);
  if (spec.kind == kFieldKindSemver) return SemverOperatorMatches(actual.text, op, p);
  if (spec.kind == kFieldKindCIDR) return CIDROperatorMatches(actual.text, op, p);
  if (spec.kind == kFieldKindString || spec.kind == kFieldKindEnum) {
    return StringOperatorMatches(actual.text, op, p, spec.case_insensitive);
  }
  return false;
}

bool DynamicMembershipGraph::StringOperatorMatches(std::string_view text, std::string_view op,
                                                   std::string_view operand,
                                                   bool case_insensitive) {
  if (op == "regex") return regex_.Search(operand, text);
  if (op != "contains" && op != "startsWith") return false;
  std::string folded_text, folded_operand;
  if (case_insensitive) {
    folded_text = base::ToLower(text);
    folded_operand = base::ToLower(operand);
    text = folded_text;
    operand = folded_operand;
  }
  if (op == "contains") return text.find(operand) != std::string_view::npos;
  return HasPrefix(text, operand);
}

bool DynamicMembershipGraph::EmailOperatorMatches(std::string_view address, std::string_view op,
                                                  std::string_view operand) {
  if (StringOperatorMatches(address, op, operand, false)) return true;
  const std::size_t at = address.find('@');
  const std::string_view local = address.substr(0, at);
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  if (op == "user") return local == operand;
  if (op == "domain") return base::ToLower(domain) == base::ToLower(operand);
  if (op == "subdomain") {
    const std::string d = base::ToLower(domain);
    const std::string p = base::ToLower(operand);
    return d == p || (d.size() > p.size() && d.ends_with(p) && d[d.size() - p.size() - 1] == '.');
  }
  return false;
}

bool DynamicMembershipGraph::MatchesRelationship(const Entity& candidate, std::string_view type,
                                                 std::string_view field, const base::Json& value,
                                                 const DynamicMembershipFieldSpec& spec,
                                                 const SourceAggregate* source) {
  const MemberRefs related = RelatedEntities(candidate, type, field, value, source);
  const auto names_one = [&](const base::Json& v) {
    if (!v.is_string()) return false;
    const std::string& text = v.get_ref<const std::string&>();
    return std::any_of(related.begin(), related.end(), [&](const MemberRef& ref) {
      return ref.type == spec.target && (ref.evaluation_id == text || ref.alias == text);
    });
  };
  if (value.is_null()) return related.empty();
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const base::Json& element) {
      return element.is_object() ? MatchesRelationshipSelector(related, element, source)
                                 : names_one(element);
    });
  }
  if (value.is_object()) {
    if (value.empty()) return !related.empty();
    return MatchesRelationshipSelector(related, value, source);
  }
  return names_one(value);
}

bool DynamicMembershipGraph::MatchesRelationshipSelector(const MemberRefs& related,
                                                         const base::Json& selector,
                                                         const SourceAggregate* source) {
  for (const MemberRef& ref : related) {
    if (ref.entity == nullptr) continue;
    const base::Json& normalized = NormalizedRelationshipSelector(selector, ref.type);
    if (MatchesSelector(*ref.entity, ref.type, normalized, source)) return true;
  }
  return false;
}

DynamicMembershipGraph::MemberRefs DynamicMembershipGraph::RefsFromIds(const IdSet& ids,
                                                                       AggregateKind kind) const {
  const std::string_view type = aggregates_[kind].member_type;
  const std::vector<const Entity*>& records = members_[kind];
  MemberRefs out;
  out.reserve(ids.size());
  for (const DenseId id : ids) {
    const Entity* entity = records[id];
    const std::string_view key = entity->EntityID();
    const std::string_view name = type == kSelectorTypeUser ? "" : entity->EntityName();
    out.push_back({type, key, name == key ? std::string_view() : name, entity});
  }
  return out;
}

DynamicMembershipGraph::MemberRefs DynamicMembershipGraph::RefsFromKeys(
    const KeySet& keys, std::string_view type) const {
  MemberRefs out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const Entity* entity = LookupByKey(type, key);
    if (entity == nullptr) continue;
    // Views into the record, never into keys: the set may be a temporary.
    const std::string_view id = entity->EntityID();
    const std::string_view name = type == kSelectorTypeUser ? "" : entity->EntityName();
    out.push_back({type, id, name == id ? std::string_view() : name, entity});
  }
  return out;
}

// With the member index of the active snapshot, the aggregates holding the member come from
// it in ascending order; otherwise (and for named candidates) each candidate is tested, also
// in ascending order, so both give the same list.
DynamicMembershipGraph::MemberRefs DynamicMembershipGraph::EffectiveAggregates(
    AggregateKind kind, const Entity& member, const base::Json& value,
    const SourceAggregate* source) {
  const AggregateCandidates& candidates = CandidatesFor(kind, value);
  const DenseId member_id = MemberId(kind, member);
  if (member_id == kNoId) return {};
  const AggregateTable& table = aggregates_[kind];
  const bool skip_source =
      candidates.exclude_source && source != nullptr && source->type == table.type;
  MemberRefs out;
  const auto add = [&](DenseId a) {
    const Entity* aggregate = table.aggregates[a];
    const std::string_view id = aggregate->EntityID();
    if (skip_source && source->id == id) return;
    const std::string_view name = aggregate->EntityName();
    out.push_back({table.type, id, name == id ? std::string_view() : name, aggregate});
  };
  if (!candidates.restricted && member_index_ready_ && active_snapshot_ != nullptr) {
    for (const DenseId a : member_index_[kind][member_id]) add(a);
    return out;
  }
  for (const DenseId a : candidates.aggregates) {
    const IdSet& members = MemberIds(kind, a);
    if (std::binary_search(members.begin(), members.end(), member_id)) add(a);
  }
  return out;
}

DynamicMembershipGraph::MemberRefs DynamicMembershipGraph::RelatedEntities(
    const Entity& candidate, std::string_view type, std::string_view field, const base::Json& value,
    const SourceAggregate* source) {
  const auto refs_of = [](std::string_view ref_type, const auto& records) {
    MemberRefs out;
    out.reserve(records.size());
    for (const auto* record : records) {
      const std::string_view name = record->name;
      out.push_back({ref_type, record->id, name == record->id ? std::string_view() : name, record});
    }
    return out;
  };
  const auto own_members = [this](AggregateKind kind, const Entity& aggregate) {
    const DenseId a = AggregateId(kind, aggregate);
    return a == kNoId ? MemberRefs() : RefsFromIds(MemberIds(kind, a), kind);
  };
  const NetworkReachabilityGraph& reach = *network_reachability_;
  if (const User* user = As<User>(candidate, type, kSelectorTypeUser)) {
    if (field == "inGroups") return EffectiveAggregates(kGroups, *user, value, source);
    if (field == "node") {
      const DenseId u = MemberId(kGroups, *user);
      return u == kNoId ? MemberRefs() : RefsFromIds(user_node_ids_[u], kTags);
    }
  } else if (const Group* group = As<Group>(candidate, type, kSelectorTypeGroup)) {
    if (field == "inGroups") {
      return RefsFromKeys(StaticParentAggregateIDs(group->id, kSelectorTypeGroup),
                          kSelectorTypeGroup);
    }
    if (field == "users") return own_members(kGroups, *group);
  } else if (const Node* node = As<Node>(candidate, type, kSelectorTypeNode)) {
    if (field == "owner") {
      const DenseId id = MemberId(kTags, *node);
      if (id == kNoId || node_owner_ids_[id] == kNoId) return {};
      const Entity* owner = members_[kGroups][node_owner_ids_[id]];
      return {MemberRef{kSelectorTypeUser, owner->EntityID(), {}, owner}};
    }
    if (field == "withTags") return EffectiveAggregates(kTags, *node, value, source);
    if (field == "networks") return refs_of(kSelectorTypeNetwork, reach.ReachableNetworks(node));
    if (field == "directNetworks") {
      return refs_of(kSelectorTypeNetwork, reach.DirectNetworks(node));
    }
  } else if (const Tag* tag = As<Tag>(candidate, type, kSelectorTypeTag)) {
    if (field == "withTags") {
      return RefsFromKeys(StaticParentAggregateIDs(tag->id, kSelectorTypeTag), kSelectorTypeTag);
    }
    if (field == "nodes") return own_members(kTags, *tag);
  } else if (const Network* network = As<Network>(candidate, type, kSelectorTypeNetwork)) {
    if (field == "inZones") {
      return EffectiveAggregates(kZones, *network, value, source);
    }
    if (field == "node") return refs_of(kSelectorTypeNode, reach.ReachableNodes(network));
    if (field == "directNode") return refs_of(kSelectorTypeNode, reach.DirectNodes(network));
    if (field == "reachableVia") {
      return refs_of(kSelectorTypeNetwork, reach.ReachableViaClosure(network));
    }
    if (field == "reachableFrom") {
      return refs_of(kSelectorTypeNetwork, reach.ReachableFromClosure(network));
    }
  } else if (const Zone* zone = As<Zone>(candidate, type, kSelectorTypeZone)) {
    if (field == "inZones") {
      return RefsFromKeys(StaticParentAggregateIDs(zone->id, kSelectorTypeZone), kSelectorTypeZone);
    }
    if (field == "networks") return own_members(kZones, *zone);
  }
  return {};
}

}  // namespace cv::security
