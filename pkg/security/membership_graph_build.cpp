// Construction of the dynamic membership graph: every static problem of the manifest is gathered
// first (missing links, selector syntax, missing selector references, cycles in the static
// hierarchies); only a clean manifest is evaluated.
#include <fmt/format.h>

#include <utility>

#include "pkg/security/group.h"
#include "pkg/security/manifest.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/selector_language.h"
#include "pkg/security/tag.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

// One message per back edge met by a depth-first search over the edges, with the cycle's
// labels joined by " -> ". Iterative, so a deep hierarchy cannot overflow the stack.
std::vector<std::string> DependencyCycleErrors(const RelationMap& edges) {
  static const KeySet kNone;
  struct Frame {
    std::string_view label;
    KeySet::const_iterator next, end;
  };
  const auto frame_of = [&edges](std::string_view label) {
    auto it = edges.find(label);
    const KeySet& targets = it == edges.end() ? kNone : it->second;
    return Frame{label, targets.begin(), targets.end()};
  };
  std::vector<std::string> messages;
  std::set<std::string_view> finished;
  std::set<std::string_view> on_path;
  for (const auto& [start, targets] : edges) {
    if (finished.contains(start)) continue;
    std::vector<Frame> path{frame_of(start)};
    on_path.insert(start);
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next == top.end) {
        on_path.erase(top.label);
        finished.insert(top.label);
        path.pop_back();
        continue;
      }
      const std::string_view label = *top.next++;
      if (finished.contains(label)) continue;
      if (on_path.contains(label)) {
        std::vector<std::string_view> cycle;
        bool in_cycle = false;
        for (const Frame& frame : path) {
          in_cycle = in_cycle || frame.label == label;
          if (in_cycle) cycle.push_back(frame.label);
        }
        cycle.push_back(label);
        messages.push_back(
            fmt::format("Dynamic membership dependency cycle: {}", fmt::join(cycle, " -> ")));
        continue;
      }
      on_path.insert(label);
      path.push_back(frame_of(label));
    }
  }
  return messages;
}

template <class Index>
void AddHierarchy(std::string_view type, const Index& index, const RelationMap& children,
                  RelationMap& edges) {
  for (const auto& [id, aggregate] : index) {
    KeySet& nested = edges[fmt::format("{}:{}", type, id)];
    if (auto it = children.find(id); it != children.end()) {
      for (const std::string& child : it->second) nested.insert(fmt::format("{}:{}", type, child));
    }
  }
}

std::string JoinMessages(const std::vector<std::string>& messages) {
  return fmt::format("{}", fmt::join(messages, "; "));
}

}  // namespace

const std::vector<base::Json>& DynamicMembershipGraph::SelectorList(
    const Selectors& selectors) const {
  static const std::vector<base::Json> kNoSelectors;
  auto it = selector_lists_.find(&selectors);
  return it == selector_lists_.end() ? kNoSelectors : it->second;
}

void DynamicMembershipGraph::ValidateSelectors(const Manifest& m) {
  const auto validate = [this](const Selectors& list, std::string_view type,
                               std::string_view label) {
    std::vector<base::Json>& objects = selector_lists_[&list];
    objects = SelectorObjects(list);
    for (std::string& message : ValidateDynamicMembershipSelectors(objects, type, label)) {
      messages_.push_back(std::move(message));
    }
  };
  for (const Group* g : m.groups()) {
    validate(g->include, kSelectorTypeUser, fmt::format("group:{}.include", g->name));
    validate(g->exclude, kSelectorTypeUser, fmt::format("group:{}.exclude", g->name));
  }
  for (const Tag* t : m.tags()) {
    validate(t->include, kSelectorTypeNode, fmt::format("tag:{}.include", t->name));
    validate(t->exclude, kSelectorTypeNode, fmt::format("tag:{}.exclude", t->name));
  }
  for (const Zone* z : m.zones()) {
    validate(z->include, kSelectorTypeNetwork, fmt::format("zone:{}.include", z->name));
    validate(z->exclude, kSelectorTypeNetwork, fmt::format("zone:{}.exclude", z->name));
  }
  for (const Network* n : m.networks()) {
    validate(n->reachable_via_include, kSelectorTypeNetwork,
             fmt::format("network:{}.reachableViaInclude", n->name));
    validate(n->reachable_via_exclude, kSelectorTypeNetwork,
             fmt::format("network:{}.reachableViaExclude", n->name));
  }
}

void DynamicMembershipGraph::ValidateStaticAggregateHierarchy() {
  RelationMap edges;
  AddHierarchy("group", groups_by_id_, group_groups_, edges);
  AddHierarchy("tag", tags_by_id_, tag_tags_, edges);
  AddHierarchy("zone", zones_by_id_, zone_zones_, edges);
  for (std::string& message : DependencyCycleErrors(edges)) messages_.push_back(std::move(message));
}

std::shared_ptr<DynamicMembershipGraph> DynamicMembershipGraph::Prepare(const Manifest& manifest) {
  std::shared_ptr<DynamicMembershipGraph> graph(new DynamicMembershipGraph(manifest));
  graph->BuildStaticRelationships(manifest);
  graph->ValidateSelectors(manifest);
  graph->ValidateSelectorReferences(manifest);
  graph->ValidateStaticAggregateHierarchy();
  graph->BuildAggregateTables();
  return graph;
}

base::Result<std::shared_ptr<DynamicMembershipGraph>> NewDynamicMembershipGraph(
    const Manifest& manifest) {
  std::shared_ptr<DynamicMembershipGraph> graph = DynamicMembershipGraph::Prepare(manifest);
  if (graph->messages_.empty()) {
    for (std::string& message : graph->ResolveFixedPoint()) {
      graph->messages_.push_back(std::move(message));
    }
  }
  if (!graph->messages_.empty()) {
    return base::Errorf("invalid dynamic membership graph: {}", JoinMessages(graph->messages_));
  }
  // The selectors and the evaluation state are of no use to readers.
  graph->selector_lists_.clear();
  graph->normalized_.clear();
  graph->candidates_.clear();
  graph->services_texts_.clear();
  graph->normalized_addresses_.clear();
  graph->memos_.clear();
  graph->memo_of_.clear();
  graph->member_index_ = {};
  graph->changed_ = {};
  graph->scratch_ = {};
  for (auto& table : graph->aggregates_) {
    table.include.clear();
    table.exclude.clear();
  }
  return graph;
}

bool Manifest::HasDynamicMembershipSelectors() const {
  for (const Group* g : groups()) {
    if (!g->include.empty() || !g->exclude.empty()) return true;
  }
  for (const Tag* t : tags()) {
    if (!t->include.empty() || !t->exclude.empty()) return true;
  }
  for (const Zone* z : zones()) {
    if (!z->include.empty() || !z->exclude.empty()) return true;
  }
  for (const Network* n : networks()) {
    if (!n->reachable_via_include.empty() || !n->reachable_via_exclude.empty()) return true;
  }
  return false;
}

base::Error Manifest::BuildDynamicMembershipGraph() {
  base::Result<std::shared_ptr<security::DynamicMembershipGraph>> graph =
      NewDynamicMembershipGraph(*this);
  if (!graph.ok()) {
    fields_.dynamic_membership_graph.reset();
    return graph.error();
  }
  fields_.dynamic_membership_graph = std::move(graph).value();
  return {};
}

}  // namespace cv::security
