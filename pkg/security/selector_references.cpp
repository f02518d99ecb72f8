// Literal references inside selectors: their verification against the manifest, the candidate
// aggregates they restrict, the normalisation of identifying values in relationship selectors,
// and the static parent closure.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "pkg/security/group.h"
#include "pkg/security/manifest.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

using Texts = std::vector<std::string>;

// A literal that a selector uses to name an entity of the given type.
struct CollectedReference {
  std::string_view type;
  std::string literal;
};

void CollectReferences(const base::Json& selector, std::string_view type,
                       std::vector<CollectedReference>& out) {
  const std::string_view identifying = IdentifyingSelectorField(type);
  for (const auto& [key, value] : selector.items()) {
    if (key == "$and" || key == "$or") {
      if (const base::Json::array_t* elements = ArrayElements(value)) {
        for (const base::Json& element : *elements) {
          if (element.is_object()) CollectReferences(element, type, out);
        }
      }
    } else if (key == "$not") {
      if (value.is_object()) CollectReferences(value, type, out);
    } else if (const DynamicMembershipFieldSpec* spec = FindDynamicMembershipField(type, key);
               spec != nullptr && spec->kind == kFieldKindRelationship) {
      if (auto literals = LiteralStringEqualityValues(value)) {
        for (std::string& literal : *literals) out.push_back({spec->target, std::move(literal)});
      }
      if (value.is_object()) CollectReferences(value, spec->target, out);
    } else if (key == identifying) {
      if (auto literals = LiteralStringEqualityValues(value)) {
        for (std::string& literal : *literals) out.push_back({type, std::move(literal)});
      }
    }
  }
}

void AppendOnce(Texts& out, std::unordered_set<std::string>& seen, const Texts& texts) {
  for (const std::string& text : texts) {
    if (seen.insert(text).second) out.push_back(text);
  }
}

std::optional<Texts> LiteralIdentifyingNames(const base::Json& selector, std::string_view type) {
  if (auto field = selector.find(IdentifyingSelectorField(type)); field != selector.end()) {
    if (auto literals = LiteralStringEqualityValues(*field)) return literals;
  }
  if (auto all = selector.find("$and"); all != selector.end() && all->is_array()) {
    Texts out;
    std::unordered_set<std::string> seen;
    for (const base::Json& element : *all) {
      if (!element.is_object()) continue;
      if (auto names = LiteralIdentifyingNames(element, type)) AppendOnce(out, seen, *names);
    }
    if (!out.empty()) return out;
  }
  if (auto any = selector.find("$or"); any != selector.end() && any->is_array()) {
    if (any->empty()) return std::nullopt;
    Texts out;
    std::unordered_set<std::string> seen;
    for (const base::Json& element : *any) {
      if (!element.is_object()) return std::nullopt;
      std::optional<Texts> names = LiteralIdentifyingNames(element, type);
      if (!names || names->empty()) return std::nullopt;
      AppendOnce(out, seen, *names);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<Texts> AggregateNameRestrictions(std::string_view aggregate_type,
                                               const base::Json& value) {
  if (auto literals = LiteralStringEqualityValues(value)) return literals;
  if (value.is_object()) return LiteralIdentifyingNames(value, aggregate_type);
  return std::nullopt;
}

std::string_view MemberField(std::string_view aggregate_type) {
  if (aggregate_type == kSelectorTypeGroup) return "users";
  if (aggregate_type == kSelectorTypeTag) return "nodes";
  if (aggregate_type == kSelectorTypeZone) return "networks";
  return {};
}

bool IsPureMemberExpansionSelector(std::string_view aggregate_type, const base::Json& selector) {
  if (selector.empty()) return false;
  const std::string_view member_field = MemberField(aggregate_type);
  for (const auto& [key, value] : selector.items()) {
    if (key == "$and" || key == "$or") {
      if (!value.is_array() || value.empty()) return false;
      for (const base::Json& element : value) {
        if (!element.is_object() || !IsPureMemberExpansionSelector(aggregate_type, element)) {
          return false;
        }
      }
    } else if (member_field.empty() || key != member_field) {
      return false;
    }
  }
  return true;
}

std::string_view EntityKey(const Entity& entity) {
  if (const auto* user = EntityAs<User>(&entity)) return user->email;
  return entity.EntityID();
}

std::string_view DefaultSelectorFieldKey(const Entity& entity) {
  if (const auto* user = EntityAs<User>(&entity)) return user->email;
  return entity.EntityName();
}

template <class Index>
const Entity* Find(const Index& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

base::Json TextsValue(const Texts& texts, bool single_as_text) {
  if (single_as_text && texts.size() == 1) return texts.front();
  return base::Json(texts);
}

}  // namespace

const Entity* DynamicMembershipGraph::LookupByKey(std::string_view type,
                                                  std::string_view key) const {
  if (type == kSelectorTypeUser) return Find(users_by_email_, key);
  if (type == kSelectorTypeGroup) return Find(groups_by_id_, key);
  if (type == kSelectorTypeNode) return Find(nodes_by_id_, key);
  if (type == kSelectorTypeTag) return Find(tags_by_id_, key);
  if (type == kSelectorTypeNetwork) return Find(networks_by_id_, key);
  if (type == kSelectorTypeZone) return Find(zones_by_id_, key);
  return nullptr;
}

std::vector<const Entity*> DynamicMembershipGraph::EntitiesForShorthand(
    std::string_view type, std::string_view text) const {
  const Entity* by_id = LookupByKey(type, text);
  const Entity* by_name = nullptr;
  if (type == kSelectorTypeGroup) {
    by_name = Find(groups_by_name_, text);
  } else if (type == kSelectorTypeNode) {
    by_name = Find(nodes_by_name_, text);
  } else if (type == kSelectorTypeTag) {
    by_name = Find(tags_by_name_, text);
  } else if (type == kSelectorTypeNetwork) {
    by_name = Find(networks_by_name_, text);
  } else if (type == kSelectorTypeZone) {
    by_name = Find(zones_by_name_, text);
  }
  std::vector<const Entity*> out;
  if (by_id != nullptr) out.push_back(by_id);
  if (by_name != nullptr && (by_id == nullptr || EntityKey(*by_id) != EntityKey(*by_name))) {
    out.push_back(by_name);
  }
  return out;
}

void DynamicMembershipGraph::ValidateAggregateSelectorReferences(
    std::string_view aggregate_type, std::string_view aggregate_id, std::string_view selector_type,
    std::string_view list_key, const std::vector<base::Json>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<CollectedReference> references;
    CollectReferences(list[i], selector_type, references);
    for (const CollectedReference& reference : references) {
      if (EntitiesForShorthand(reference.type, reference.literal).empty()) {
        messages_.push_back(fmt::format("{}:{}.{}[{}] references missing {}:{}", aggregate_type,
                                        aggregate_id, list_key, i, reference.type,
                                        reference.literal));
      }
    }
  }
}

void DynamicMembershipGraph::ValidateSelectorReferences(const Manifest& m) {
  for (const Group* g : m.groups()) {
    ValidateAggregateSelectorReferences("group", g->id, kSelectorTypeUser, "include",
                                        SelectorList(g->include));
    ValidateAggregateSelectorReferences("group", g->id, kSelectorTypeUser, "exclude",
                                        SelectorList(g->exclude));
  }
  for (const Tag* t : m.tags()) {
    ValidateAggregateSelectorReferences("tag", t->id, kSelectorTypeNode, "include",
                                        SelectorList(t->include));
    ValidateAggregateSelectorReferences("tag", t->id, kSelectorTypeNode, "exclude",
                                        SelectorList(t->exclude));
  }
  for (const Zone* z : m.zones()) {
    ValidateAggregateSelectorReferences("zone", z->id, kSelectorTypeNetwork, "include",
                                        SelectorList(z->include));
    ValidateAggregateSelectorReferences("zone", z->id, kSelectorTypeNetwork, "exclude",
                                        SelectorList(z->exclude));
  }
  for (const Network* n : m.networks()) {
    ValidateAggregateSelectorReferences("network", n->id, kSelectorTypeNetwork,
                                        "reachableViaInclude",
                                        SelectorList(n->reachable_via_include));
    ValidateAggregateSelectorReferences("network", n->id, kSelectorTypeNetwork,
                                        "reachableViaExclude",
                                        SelectorList(n->reachable_via_exclude));
  }
}

KeySet DynamicMembershipGraph::StaticParentAggregateIDs(std::string_view id,
                                                        std::string_view type) const {
  const RelationMap* parents = nullptr;
  if (type == kSelectorTypeGroup) parents = &group_in_groups_;
  if (type == kSelectorTypeTag) parents = &tag_with_tags_;
  if (type == kSelectorTypeZone) parents = &zone_in_zones_;
  KeySet reached;
  if (parents == nullptr) return reached;
  std::vector<std::string_view> pending{id};
  while (!pending.empty()) {
    const std::string_view current = pending.back();
    pending.pop_back();
    auto it = parents->find(current);
    if (it == parents->end()) continue;
    for (const std::string& parent : it->second) {
      if (reached.insert(parent).second) pending.push_back(parent);
    }
  }
  return reached;
}

std::vector<std::string> DynamicMembershipGraph::DefaultKeysForShorthand(
    std::string_view type, std::string_view text) const {
  const std::vector<const Entity*> designated = EntitiesForShorthand(type, text);
  if (designated.empty()) return {std::string(text)};
  Texts keys;
  for (const Entity* entity : designated) {
    std::string key(DefaultSelectorFieldKey(*entity));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

base::Json DynamicMembershipGraph::NormalizeIdentifyingSelectorValue(
    std::string_view type, const base::Json& value) const {
  const auto keys_of = [&](const Texts& texts) {
    Texts keys;
    std::unordered_set<std::string> seen;
    for (const std::string& text : texts)
      AppendOnce(keys, seen, DefaultKeysForShorthand(type, text));
    return keys;
  };
  if (value.is_string()) {
    return TextsValue(keys_of({value.get<std::string>()}), true);
  }
  if (value.is_array()) {
    if (auto texts = LiteralStringEqualityValues(value)) return TextsValue(keys_of(*texts), false);
    return value;
  }
  if (value.is_object()) {
    base::Json out = value;
    if (auto equals = out.find("equals"); equals != out.end()) {
      if (equals->is_string()) {
        *equals = TextsValue(keys_of({equals->get<std::string>()}), true);
      } else if (equals->is_array()) {
        if (auto texts = LiteralStringEqualityValues(*equals)) {
          *equals = TextsValue(keys_of(*texts), false);
        }
      }
    }
    return out;
  }
  return value;
}

base::Json DynamicMembershipGraph::NormalizeRelationshipSelector(const base::Json& selector,
                                                                 std::string_view type) const {
  const std::string_view identifying = IdentifyingSelectorField(type);
  base::Json out = base::Json::object();
  for (const auto& [key, value] : selector.items()) {
    if (key == identifying) {
      out[key] = NormalizeIdentifyingSelectorValue(type, value);
    } else if ((key == "$and" || key == "$or") && value.is_array()) {
      base::Json elements = base::Json::array();
      for (const base::Json& element : value) {
        elements.push_back(element.is_object() ? NormalizeRelationshipSelector(element, type)
                                               : element);
      }
      out[key] = std::move(elements);
    } else if (key == "$not" && value.is_object()) {
      out[key] = NormalizeRelationshipSelector(value, type);
    } else {
      out[key] = value;
    }
  }
  return out;
}

const base::Json& DynamicMembershipGraph::NormalizedRelationshipSelector(const base::Json& selector,
                                                                         std::string_view type) {
  auto& by_type = normalized_[&selector];
  auto it = by_type.find(type);
  if (it == by_type.end()) {
    it = by_type.emplace(type, NormalizeRelationshipSelector(selector, type)).first;
  }
  return it->second;
}

const DynamicMembershipGraph::AggregateCandidates& DynamicMembershipGraph::CandidatesFor(
    AggregateKind kind, const base::Json& value) {
  auto cached = candidates_.find(&value);
  if (cached != candidates_.end()) return cached->second;
  const AggregateTable& table = aggregates_[kind];
  AggregateCandidates candidates;
  if (std::optional<Texts> names = AggregateNameRestrictions(table.type, value)) {
    candidates.restricted = true;
    std::unordered_set<DenseId> seen;
    for (const std::string& name : *names) {
      for (const Entity* aggregate : EntitiesForShorthand(table.type, name)) {
        const DenseId id = dense_ids_.at(aggregate);
        if (seen.insert(id).second) candidates.aggregates.push_back(id);
      }
    }
  } else {
    for (DenseId id = 0; id < table.aggregates.size(); ++id) candidates.aggregates.push_back(id);
    candidates.exclude_source =
        value.is_object() && IsPureMemberExpansionSelector(table.type, value);
  }
  return candidates_.emplace(&value, std::move(candidates)).first->second;
}

}  // namespace cv::security
