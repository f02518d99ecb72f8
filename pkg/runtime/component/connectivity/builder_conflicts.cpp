// Which wanted routes may not be active together (permanent routes over an identical
// destination prefix, selected routes of different targets over overlapping ones), how every
// target stands after activation, and the state the build leaves.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/strings.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/prefetch.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

using BlockedRoutes = std::unordered_map<RouteID, std::vector<RouteID>>;

// Of two lists of network forms: whether they have one in common, and whether one of a's
// contains an address of one of b's or the other way round.
bool FormsSharePrefix(std::span<const base::Prefix> a, std::span<const base::Prefix> b) {
  for (const base::Prefix& p : a) {
    if (std::find(b.begin(), b.end(), p) != b.end()) return true;
  }
  return false;
}

bool FormsOverlap(std::span<const base::Prefix> a, std::span<const base::Prefix> b) {
  for (const base::Prefix& p : a) {
    for (const base::Prefix& q : b) {
      if (p.Addr().Is4() != q.Addr().Is4()) continue;
      if (p.Contains(q.Addr()) || q.Contains(p.Addr())) return true;
    }
  }
  return false;
}

std::vector<std::size_t> SortedDistinctEntries(std::vector<std::size_t> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

// Entries (positions in a list of intents) by the network forms of their routes' destination
// prefixes.
class RouteFormIndex {
 public:
  void Add(std::size_t entry, std::span<const base::Prefix> forms) {
    for (const base::Prefix& form : forms) {
      by_form_[form].push_back(entry);
      lengths_.emplace(form.Addr().BitLen(), form.Bits());
    }
  }

  void Remove(std::size_t entry, std::span<const base::Prefix> forms) {
    for (const base::Prefix& form : forms) {
      auto it = by_form_.find(form);
      if (it == by_form_.end()) continue;
      std::erase(it->second, entry);
      if (it->second.empty()) by_form_.erase(it);
    }
  }

  // Ascending, distinct: the entries with a form that contains one of these forms' addresses
  // or whose address one of these forms contains.
  std::vector<std::size_t> Overlapping(std::span<const base::Prefix> forms) const {
    std::vector<std::size_t> out;
    for (const base::Prefix& x : forms) {
      // The forms whose address lies in x are adjacent in the order of family, then address.
      for (auto it = by_form_.lower_bound(base::PrefixFrom(x.Addr(), 0));
           it != by_form_.end() && x.Contains(it->first.Addr()); ++it) {
        Append(out, it);
      }
      // The shorter forms that hold x's address.
      for (const auto& [bit_len, bits] : lengths_) {
        if (bit_len != x.Addr().BitLen() || bits >= x.Bits()) continue;
        Append(out, by_form_.find(base::PrefixFrom(x.Addr(), bits).Masked()));
      }
    }
    return SortedDistinctEntries(std::move(out));
  }

 private:
  using Map = std::map<base::Prefix, std::vector<std::size_t>>;

  void Append(std::vector<std::size_t>& out, Map::const_iterator it) const {
    if (it != by_form_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }

  Map by_form_;
  std::set<std::pair<int, int>> lengths_;  // address length, prefix length
};

// Entries by the network forms of their routes' destination prefixes, made at once and then
// only read: each form's entries in a chain, the chains found by hashing, so that making and
// asking the table stay linear in the forms.
class SharedFormTable {
 public:
  using FormKey = IndexedPolicy::FormKey;

  // forms_of(i): the network forms of entry i of count.
  SharedFormTable(std::size_t count, auto forms_of) {
    held_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      for (const FormKey& form : forms_of(i)) held_.push_back({form, i});
    }
    Chain();
  }

  // The table of only the entries that keep(i).
  SharedFormTable Keeping(auto keep) const {
    SharedFormTable kept;
    kept.held_.reserve(held_.size());
    for (const Held& held : held_) {
      if (keep(held.entry)) kept.held_.push_back(held);
    }
    kept.Chain();
    return kept;
  }

  // f(i, j) for every two entries i < j that share a form, once per form they share.
  void ForEachSharingPair(auto f) const {
    for (std::uint32_t first : shared_chains_) {
      for (std::uint32_t x = first; x != kNone; x = next_[x]) {
        for (std::uint32_t y = next_[x]; y != kNone; y = next_[y]) {
          if (held_[x].entry != held_[y].entry) f(held_[x].entry, held_[y].entry);
        }
      }
    }
  }

  // Ascending, distinct: the entries with one of these forms.
  std::vector<std::size_t> Sharing(std::span<const FormKey> forms) const {
    std::vector<std::size_t> out;
    for (const FormKey& form : forms) {
      for (std::uint32_t x = Find(form); x != kNone; x = next_[x]) {
        out.push_back(held_[x].entry);
      }
    }
    return SortedDistinctEntries(std::move(out));
  }

 private:
  struct Held {
    FormKey key;
    std::size_t entry = 0;
  };
  // A form's chain of positions in held_, in the order they were held.
  struct Slot {
    std::uint32_t first = kNone;
    std::uint32_t last = kNone;
  };
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  SharedFormTable() = default;

  std::size_t SlotOf(const FormKey& key) const {
    std::uint64_t h = key.high * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ key.low) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ static_cast<std::uint64_t>(key.bit_len << 8 | key.bits)) *
        0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 32)) & (slots_.size() - 1);
  }

  // The slot of key's chain, or the empty slot where it would start.
  std::size_t Probe(const FormKey& key) const {
    std::size_t i = SlotOf(key);
    while (slots_[i].first != kNone && !(held_[slots_[i].first].key == key)) {
      i = (i + 1) & (slots_.size() - 1);
    }
    return i;
  }

  std::uint32_t Find(const FormKey& key) const {
    if (slots_.empty()) return kNone;
    return slots_[Probe(key)].first;
  }

  // At most half full, so that the probes stay short.
  void Chain() {
    std::size_t size = 16;
    while (size < 2 * held_.size()) size *= 2;
    slots_.assign(size, Slot{});
    next_.assign(held_.size(), kNone);
    shared_chains_.clear();
    for (std::uint32_t x = 0; x < held_.size(); ++x) {
      Slot& slot = slots_[Probe(held_[x].key)];
      if (slot.first == kNone) {
        slot.first = x;
      } else {
        if (slot.first == slot.last) shared_chains_.push_back(slot.first);
        next_[slot.last] = x;
      }
      slot.last = x;
    }
  }

  std::vector<Held> held_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> next_;           // by position in held_: the next of its form's chain
  std::vector<std::uint32_t> shared_chains_;  // the first of each chain of two or more
};

void AddBlockedBy(BlockedRoutes& blocked, const RouteID& route_id, const RouteID& blocker) {
  std::vector<RouteID>& list = blocked[route_id];
  if (std::find(list.begin(), list.end(), blocker) != list.end()) return;
  list.push_back(blocker);
  std::sort(list.begin(), list.end());
}

model::ConnectivityStatusReason RouteConflictReason() {
  return {"route_conflict", "This target is blocked by another policy route."};
}

Diagnostic DestinationInactiveDiagnostic(const TargetID& target_id, std::string_view availability) {
  const std::string quoted = base::Quote(target_id);
  if (availability == model::kConnectivityAvailabilityBlocked) {
    return {"dst_route_blocked",
            fmt::format("requested target {} has a blocked destination route", quoted)};
  }
  if (availability == model::kConnectivityAvailabilityUnverified) {
    return {"dst_route_unverified",
            fmt::format("requested target {} has an unverified destination route", quoted)};
  }
  if (availability == model::kConnectivityAvailabilityUnavailable) {
    return {"dst_route_unavailable",
            fmt::format("requested target {} has an unavailable destination route", quoted)};
  }
  return {"dst_route_inactive",
          fmt::format("requested target {} has no active destination route", quoted)};
}

}  // namespace

std::span<const std::size_t> EffectiveBuilder::RoutesForStatus(
    std::span<const std::size_t> route_indices, std::vector<std::size_t>& wanted) const {
  wanted.clear();
  for (std::size_t i : route_indices) {
    if (EffectiveRouteIntentAt(IndexOfRouteID(i)).Any()) wanted.push_back(i);
  }
  if (wanted.empty() || wanted.size() == route_indices.size()) return route_indices;
  return wanted;
}

std::string EffectiveBuilder::AvailabilityOf(std::span<const std::size_t> route_indices) const {
  for (RouteAvailabilityWord word :
       {RouteAvailabilityWord::kAvailable, RouteAvailabilityWord::kUnavailable,
        RouteAvailabilityWord::kBlocked, RouteAvailabilityWord::kUnverified}) {
    for (std::size_t i : route_indices) {
      if (AvailabilityAt(i) == word) return std::string(RouteAvailabilityText(word));
    }
  }
  return std::string(model::kConnectivityAvailabilityUnverified);
}

model::ConnectivityStatusReason EffectiveBuilder::TargetUnavailableStatusReason(
    std::span<const std::size_t> status_routes) const {
  for (std::size_t i : status_routes) {
    if (AvailabilityAt(i) != RouteAvailabilityWord::kUnavailable) continue;
    if (!positions_.RemoteNode(positions_.HopNodeAt(i))) continue;
    const ResolvedPeer* peer = HopPeerAt(i);
    if (peer == nullptr) {
      return {"peer_missing", "The forwarding node is not currently available."};
    }
    if (!peers_.SummaryOf(*peer).usable) {
      return {"peer_unreachable", "The forwarding node is currently unreachable."};
    }
  }
  return {"target_unavailable", "A live prerequisite for this target is currently unavailable."};
}

std::optional<model::ConnectivityStatusReason> EffectiveBuilder::TargetStatusReason(
    std::span<const std::size_t> status_routes, const model::Target& target) const {
  const auto any_blocked_by = [&] {
    return std::any_of(status_routes.begin(), status_routes.end(),
                       [&](std::size_t i) { return BlockedByAnyAt(i); });
  };
  const std::string status = target.EffectiveStatus();
  if (status == model::kEffectiveTargetStatusBlocked) {
    if (any_blocked_by()) return RouteConflictReason();
    return model::ConnectivityStatusReason{"target_blocked",
                                           "Connectivity policy currently blocks this target."};
  }
  if (status == model::kEffectiveTargetStatusPartial) {
    if (any_blocked_by()) return RouteConflictReason();
    for (std::size_t i : status_routes) {
      const RouteAvailabilityWord availability = AvailabilityAt(i);
      if (availability == RouteAvailabilityWord::kUnavailable) {
        return TargetUnavailableStatusReason(status_routes);
      }
      if (availability == RouteAvailabilityWord::kUnverified) {
        return model::ConnectivityStatusReason{
            "target_unverified",
            "Part of this target could not be verified against current policy and peer facts."};
      }
    }
    return model::ConnectivityStatusReason{"target_partially_active",
                                           "Only part of this target is currently active."};
  }
  if (status == model::kEffectiveTargetStatusUnknown) {
    return model::ConnectivityStatusReason{"target_status_unknown",
                                           "The target status could not be determined."};
  }
  if (status == model::kEffectiveTargetStatusUnverified) {
    return model::ConnectivityStatusReason{
        "target_unverified",
        "This target could not be verified against current policy and peer facts."};
  }
  if (status == model::kEffectiveTargetStatusUnavailable) {
    return TargetUnavailableStatusReason(status_routes);
  }
  return std::nullopt;
}

void EffectiveBuilder::SummarizeTargets() {
  status_codes_.ClearTargets(policy_.targets.size());
  std::vector<std::size_t> wanted;  // kept between targets for its memory
  for (std::size_t t = 0; t < policy_.targets.size(); ++t) {
    if (t + kPrefetchRecordsAhead < policy_.targets.size()) {
      const model::Target& ahead = policy_.targets[t + kPrefetchRecordsAhead];
      PrefetchForWriting(&ahead.availability, &ahead.status_reason + 1);
    }
    model::Target& target = policy_.targets[t];
    const std::span<const std::size_t> status_routes =
        RoutesForStatus(positions_.RoutesOfTargetAt(t), wanted);
    target.availability = AvailabilityOf(status_routes);
    target.activation = ActivationOf(status_routes);
    target.status_reason = TargetStatusReason(status_routes, target);
    status_codes_.AddTarget(target);
  }
}

std::vector<std::string> EffectiveBuilder::FanoutForTarget(const TargetID& target_id) const {
  return FanoutOf(positions_.RoutesOfTarget(target_id));
}

std::vector<std::string> EffectiveBuilder::FanoutOf(
    std::span<const std::size_t> route_indices) const {
  std::vector<std::string> nodes;
  for (std::size_t i : route_indices) {
    const IndexedPolicy::RouteFacts& route = positions_.FactsAt(i);
    const std::string& dst = positions_.indexed().node_ids[route.dst_node];
    if (route.src_node == positions_.local_node() && !dst.empty() &&
        EffectiveRouteIntentAt(IndexOfRouteID(i)).local_selection) {
      nodes.push_back(dst);
    }
  }
  return SortCompactStrings(nodes).value_or(std::vector<std::string>{});
}

State EffectiveBuilder::BuildState(const msg::NullableList<msg::ActiveTarget>& requested) {
  State state;
  state.requested_connectivity.dst_targets = NormalizeActiveTargets(requested);
  std::vector<TargetID> kept;
  std::vector<msg::ActiveTarget> src_targets;
  for (std::size_t k = 0; k < source_selections_.size(); ++k) {
    const TargetID& id = source_selections_[k];
    const std::span<const std::size_t> target_routes =
        positions_.RoutesOfTargetAt(source_selection_targets_.at(k));
    std::vector<std::size_t> routes;
    for (std::size_t i : target_routes) {
      const IndexedPolicy::RouteFacts& r = positions_.FactsAt(i);
      if (r.connectivity_class == RouteClass::kSelectable &&
          r.src_node == positions_.local_node()) {
        routes.push_back(i);
      }
    }
    std::vector<std::size_t> wanted;
    const std::span<const std::size_t> status_routes = RoutesForStatus(routes, wanted);
    const std::string availability = AvailabilityOf(status_routes);
    const std::string activation = ActivationOf(status_routes);
    const std::string quoted = base::Quote(id);
    const bool inactive = activation == model::kConnectivityActivationInactive;
    if (inactive && availability == model::kConnectivityAvailabilityBlocked) {
      AddDiagnostic("source_target_blocked", fmt::format("selected target {} is blocked", quoted));
      continue;
    }
    if (inactive && availability == model::kConnectivityAvailabilityUnverified) {
      AddDiagnostic("source_target_unverified",
                    fmt::format("selected target {} is unverified", quoted));
      continue;
    }
    if (availability == model::kConnectivityAvailabilityUnavailable) {
      AddDiagnostic(
          "source_target_unavailable",
          fmt::format("selected target {} is retained but currently unavailable", quoted));
    }
    if (activation == model::kConnectivityActivationPartial) {
      AddDiagnostic("source_target_partial",
                    fmt::format("selected target {} is partially active", quoted));
    }
    kept.push_back(id);
    for (std::string& node : FanoutOf(target_routes)) {
      src_targets.push_back({local_node_id_, std::move(node), id});
    }
  }
  std::vector<msg::ActiveTarget> dst_targets;
  for (std::size_t k = 0; k < dst_requests_.size(); ++k) {
    const msg::ActiveTarget& request = dst_requests_[k];
    std::vector<std::size_t> routes;
    const NodeNumber src = dst_request_sources_.at(k);
    for (std::size_t i : positions_.RoutesOfTargetAt(dst_request_targets_.at(k))) {
      const IndexedPolicy::RouteFacts& r = positions_.FactsAt(i);
      // The request's destination is the local node.
      if (r.connectivity_class == RouteClass::kSelectable && r.src_node == src &&
          r.dst_node == positions_.local_node()) {
        routes.push_back(i);
      }
    }
    std::vector<std::size_t> wanted;
    const std::span<const std::size_t> status_routes = RoutesForStatus(routes, wanted);
    const std::string activation = ActivationOf(status_routes);
    if (activation == model::kConnectivityActivationInactive) {
      diagnostics_.push_back(
          DestinationInactiveDiagnostic(request.target_id, AvailabilityOf(status_routes)));
      continue;
    }
    if (activation == model::kConnectivityActivationPartial) {
      AddDiagnostic("dst_target_partial", fmt::format("requested target {} is partially active",
                                                      base::Quote(request.target_id)));
    }
    dst_targets.push_back(request);
  }
  if (!kept.empty()) state.selected_target_ids = kept;
  state.preferred_source_peers = NormalizePreferredSourcePeers(preferred_source_peers_, kept);
  state.reported_connectivity = NormalizeReportedConnectivity(
      {.src_targets = std::move(src_targets), .dst_targets = std::move(dst_targets)});
  std::vector<Diagnostic> all = std::move(policy_.diagnostics);
  all.insert(all.end(), diagnostics_.begin(), diagnostics_.end());
  policy_.diagnostics = NormalizeDiagnostics(std::move(all));
  return state;
}

bool EffectiveBuilder::ConflictEligibleRoutes(std::size_t a, std::size_t b) const {
  // Routes of one id lead to one position.
  if (IndexOfRouteID(a) == IndexOfRouteID(b)) return false;
  if (positions_.FactsAt(a).src_node != positions_.local_node() ||
      positions_.FactsAt(b).src_node != positions_.local_node())
    return false;
  const NodeNumber hop_a = positions_.HopNodeAt(a);
  const NodeNumber hop_b = positions_.HopNodeAt(b);
  if (hop_a == hop_b || positions_.indexed().node_ids[hop_a].empty() ||
      positions_.indexed().node_ids[hop_b].empty()) {
    return false;
  }
  return positions_.FallbackGroupAt(a) != positions_.FallbackGroupAt(b);
}

bool EffectiveBuilder::RoutesConflict(std::size_t a, std::size_t b) const {
  return ConflictEligibleRoutes(a, b) &&
         FormsSharePrefix(positions_.indexed().DstFormsOf(a), positions_.indexed().DstFormsOf(b));
}

bool EffectiveBuilder::SelectableRoutesConflict(std::size_t a, std::size_t b) const {
  if (!ConflictEligibleRoutes(a, b)) return false;
  if (positions_.FactsAt(a).connectivity_class != RouteClass::kSelectable ||
      positions_.FactsAt(b).connectivity_class != RouteClass::kSelectable) {
    return false;
  }
  const TargetID& target_a = policy_routes_[a].target_id;
  const TargetID& target_b = policy_routes_[b].target_id;
  return !target_a.empty() && !target_b.empty() && target_a != target_b &&
         FormsOverlap(positions_.indexed().DstFormsOf(a), positions_.indexed().DstFormsOf(b));
}

BlockedRoutes EffectiveBuilder::ResolveConflicts(std::span<const RouteIntentEntry> selected) const {
  // An intent of no route has no prefixes, so it takes part in no conflict.
  return ResolveConflicts(PositionedByID(selected));
}

bool EffectiveBuilder::IsPermanent(const RouteIntentEntry& intent) const {
  // The index's permanent intents are told by their place, without a look at their records.
  const std::vector<RouteIntentEntry>& held = positions_.indexed().permanent_intents;
  if (!held.empty() && std::less_equal<>{}(&held.front(), &intent) &&
      std::less_equal<>{}(&intent, &held.back())) {
    return true;
  }
  return intent.kind == kRouteIntentKindPermanent;
}

BlockedRoutes EffectiveBuilder::ResolveConflicts(std::span<const PositionedIntent> selected) const {
  BlockedRoutes blocked;
  std::vector<PositionedIntent> permanent;
  std::vector<PositionedIntent> others;
  for (const PositionedIntent& s : selected) {
    (IsPermanent(*s.intent) ? permanent : others).push_back(s);
  }
  // Only routes that share a form (permanent) or overlap (selectable) can conflict: the indexes
  // find those candidates, the conflict tests decide.
  const SharedFormTable all_permanent(permanent.size(), [&](std::size_t i) {
    return positions_.indexed().DstFormKeysOf(permanent[i].route_index);
  });
  all_permanent.ForEachSharingPair([&](std::size_t i, std::size_t j) {
    if (!RoutesConflict(permanent[i].route_index, permanent[j].route_index)) return;
    const RouteID& a = permanent[i].intent->route_id;
    const RouteID& b = permanent[j].intent->route_id;
    AddBlockedBy(blocked, a, b);
    AddBlockedBy(blocked, b, a);
  });
  // While no permanent route is blocked, all of them stay active.
  const std::optional<SharedFormTable> unblocked =
      blocked.empty() ? std::nullopt : std::optional(all_permanent.Keeping([&](std::size_t i) {
        return !blocked.contains(permanent[i].intent->route_id);
      }));
  const SharedFormTable& active_permanent = unblocked ? *unblocked : all_permanent;
  std::sort(others.begin(), others.end(), [](const PositionedIntent& a, const PositionedIntent& b) {
    return CompareRouteIntents(*a.intent, *b.intent) < 0;
  });
  std::vector<std::span<const base::Prefix>> other_forms;
  other_forms.reserve(others.size());
  for (const PositionedIntent& o : others)
    other_forms.push_back(positions_.indexed().DstFormsOf(o.route_index));
  for (std::size_t k = 0; k < others.size(); ++k) {
    for (std::size_t j :
         active_permanent.Sharing(positions_.indexed().DstFormKeysOf(others[k].route_index))) {
      if (RoutesConflict(others[k].route_index, permanent[j].route_index)) {
        AddBlockedBy(blocked, others[k].intent->route_id, permanent[j].intent->route_id);
      }
    }
  }
  // The accepted intents by position in others; a later intent displaces every accepted one it
  // conflicts with.
  RouteFormIndex accepted;
  for (std::size_t k = 0; k < others.size(); ++k) {
    const RouteIntentEntry& o = *others[k].intent;
    if (blocked.contains(o.route_id)) continue;
    for (std::size_t a : accepted.Overlapping(other_forms[k])) {
      if (!SelectableRoutesConflict(others[k].route_index, others[a].route_index)) continue;
      AddBlockedBy(blocked, others[a].intent->route_id, o.route_id);
      accepted.Remove(a, other_forms[a]);
    }
    accepted.Add(k, other_forms[k]);
  }
  return blocked;
}

}  // namespace cv::component::connectivity
