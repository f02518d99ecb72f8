#include "pkg/runtime/component/connectivity/route_conflicts.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/netip.h"

namespace cv::component::connectivity {
namespace {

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

}  // namespace

RouteConflicts::RouteConflicts(const PolicyPositions& positions,
                               std::span<const ::cv::connectivity::ResolvedPolicyRoute> routes)
    : positions_(positions), routes_(routes) {}

bool RouteConflicts::EligiblePair(std::size_t a, std::size_t b) const {
  // Routes of one id lead to one position.
  if (positions_.IndexOfRouteID(a) == positions_.IndexOfRouteID(b)) return false;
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

bool RouteConflicts::Conflict(std::size_t a, std::size_t b) const {
  return EligiblePair(a, b) &&
         FormsSharePrefix(positions_.indexed().DstFormsOf(a), positions_.indexed().DstFormsOf(b));
}

bool RouteConflicts::SelectableConflict(std::size_t a, std::size_t b) const {
  if (!EligiblePair(a, b)) return false;
  if (positions_.FactsAt(a).connectivity_class != RouteClass::kSelectable ||
      positions_.FactsAt(b).connectivity_class != RouteClass::kSelectable) {
    return false;
  }
  const TargetID& target_a = routes_[a].target_id;
  const TargetID& target_b = routes_[b].target_id;
  return !target_a.empty() && !target_b.empty() && target_a != target_b &&
         FormsOverlap(positions_.indexed().DstFormsOf(a), positions_.indexed().DstFormsOf(b));
}

bool RouteConflicts::IsPermanent(const RouteIntentEntry& intent) const {
  // The index's permanent intents are told by their place, without a look at their records.
  const std::vector<RouteIntentEntry>& held = positions_.indexed().permanent_intents;
  if (!held.empty() && std::less_equal<>{}(&held.front(), &intent) &&
      std::less_equal<>{}(&intent, &held.back())) {
    return true;
  }
  return intent.kind == kRouteIntentKindPermanent;
}

BlockedRoutes RouteConflicts::Resolve(std::span<const PositionedIntent> selected) const {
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
    if (!Conflict(permanent[i].route_index, permanent[j].route_index)) return;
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
      if (Conflict(others[k].route_index, permanent[j].route_index)) {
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
      if (!SelectableConflict(others[k].route_index, others[a].route_index)) continue;
      AddBlockedBy(blocked, others[a].intent->route_id, o.route_id);
      accepted.Remove(a, other_forms[a]);
    }
    accepted.Add(k, other_forms[k]);
  }
  return blocked;
}

}  // namespace cv::component::connectivity
