// Removal, the bulk operations built on it, lookups and availability tests. Every path that meets
// an expired flow removes that exact version (and notifies the listeners) before it answers, so
// an expired flow is never reported as live.
#include <thread>
#include <utility>

#include "pkg/platform/platct/tracker.h"

namespace cv::platct {

std::optional<RemovedFlow> Tracker::RemoveMatching(FlowID id, std::uint64_t generation,
                                                   std::optional<std::uint64_t> version) {
  const auto matches = [&](IdMap::iterator entry) REQUIRES(id_mu_) {
    return entry != by_id_.end() && entry->second.state->generation == generation &&
           (!version || entry->second.state->version == *version);
  };
  std::shared_ptr<FlowControl> control;
  {
    base::MutexLock id_lock(id_mu_);
    const auto entry = by_id_.find(id);
    if (!matches(entry)) return std::nullopt;
    control = entry->second.control;
    // Another remover owns the flow.
    if (control->closing.exchange(true)) return std::nullopt;
  }
  // Waits for an open transaction; once it ends, closing makes any waiting begin conflict.
  control->Lock(kLeaseBoth);
  struct LeaseRelease {
    FlowControl& control;
    ~LeaseRelease() { control.Unlock(kLeaseBoth); }
  } release{*control};
  base::MutexLock id_lock(id_mu_);
  const auto entry = by_id_.find(id);
  if (!matches(entry) || entry->second.control != control) {
    control->closing.store(false);
    return std::nullopt;
  }
  return EraseLocked(entry);
}

bool Tracker::RemoveVersion(const FlowVersion& version) {
  std::optional<RemovedFlow> removed =
      RemoveMatching(version.id, version.generation, version.version);
  if (!removed) return false;
  NotifyRemoved({std::move(*removed)});
  return true;
}

RemovedFlow Tracker::EraseLocked(IdMap::iterator entry) {
  const std::shared_ptr<const FlowState> state = entry->second.state;
  const FlowIdentity& identity = *state->identity;
  {
    ShardLocks shard_locks(*this, identity);
    const auto erase = [&](TupleShard& shard, const Tuple& tuple) {
      const auto it = shard.by_tuple.find(tuple);
      if (it != shard.by_tuple.end() && it->second.entry == &entry->second) {
        shard.by_tuple.erase(it);
      }
    };
    erase(original_shards_[identity.shards[0]], identity.forward_tuple);
    erase(original_shards_[identity.shards[1]], identity.reply_tuple);
    erase(wire_shards_[identity.shards[2]], identity.wire_mapping.forward);
    erase(wire_shards_[identity.shards[3]], identity.wire_mapping.reply);
  }
  eviction_order_.Remove(entry->second.order);
  by_id_.erase(entry);
  return RemovedFlow{SnapshotOf(*state)};
}

void Tracker::NotifyRemoved(const std::vector<RemovedFlow>& removed) {
  if (removed.empty()) return;
  std::vector<RemovalListener> listeners;
  {
    base::MutexLock lock(listeners_mu_);
    listeners = listeners_;
  }
  for (const RemovalListener& listener : listeners) {
    for (const RemovedFlow& flow : removed) listener(flow);
  }
}

std::vector<RemovedFlow> Tracker::Sweep(base::Time now) {
  std::vector<FlowVersion> expired;
  {
    base::MutexLock id_lock(id_mu_);
    for (const auto& [id, entry] : by_id_) {
      const FlowState& state = *entry.state;
      if (!(now < state.expires_at)) expired.push_back({id, state.generation, state.version});
    }
  }
  std::vector<RemovedFlow> removed;
  for (const FlowVersion& version : expired) {
    // The version check keeps a flow that a packet renewed in the meantime.
    if (auto flow = RemoveMatching(version.id, version.generation, version.version)) {
      removed.push_back(std::move(*flow));
    }
  }
  NotifyRemoved(removed);
  return removed;
}

std::vector<RemovedFlow> Tracker::RemoveIf(
    const std::function<bool(const FlowSnapshot&)>& predicate) {
  if (!predicate) return {};
  std::vector<std::pair<FlowID, std::uint64_t>> selected;
  {
    base::MutexLock id_lock(id_mu_);
    for (const auto& [id, entry] : by_id_) {
      if (predicate(SnapshotOf(*entry.state))) selected.emplace_back(id, entry.state->generation);
    }
  }
  std::vector<RemovedFlow> removed;
  for (const auto& [id, generation] : selected) {
    if (auto flow = RemoveMatching(id, generation, std::nullopt)) {
      removed.push_back(std::move(*flow));
    }
  }
  NotifyRemoved(removed);
  return removed;
}

std::vector<RemovedFlow> Tracker::Flush() {
  return RemoveIf([](const FlowSnapshot&) { return true; });
}

bool Tracker::Remove(FlowID id, std::uint64_t generation) {
  std::optional<RemovedFlow> removed = RemoveMatching(id, generation, std::nullopt);
  if (!removed) return false;
  NotifyRemoved({std::move(*removed)});
  return true;
}

std::vector<FlowSnapshot> Tracker::Snapshot(base::Time now) {
  std::vector<FlowSnapshot> live;
  std::vector<FlowVersion> expired;
  {
    base::MutexLock id_lock(id_mu_);
    live.reserve(by_id_.size());
    for (const auto& [id, entry] : by_id_) {
      const FlowState& state = *entry.state;
      if (now < state.expires_at) {
        live.push_back(SnapshotOf(state));
      } else {
        expired.push_back({id, state.generation, state.version});
      }
    }
  }
  for (const FlowVersion& version : expired) RemoveVersion(version);
  return live;
}

std::optional<FlowLookup> Tracker::LookupIn(Shards& shards, const Tuple& tuple, base::Time now) {
  TupleShard& shard = shards[ShardOf(tuple)];
  for (;;) {
    FlowVersion version;
    {
      // Versions and shard entries change only under id_mu_, so it alone is enough here.
      base::MutexLock id_lock(id_mu_);
      const auto it = shard.by_tuple.find(tuple);
      if (it == shard.by_tuple.end()) return std::nullopt;
      const FlowState& state = *it->second.entry->state;
      if (state.control->closing.load()) return std::nullopt;
      if (now < state.expires_at) return FlowLookup{SnapshotOf(state), it->second.direction};
      version = {state.id, state.generation, state.version};
    }
    if (RemoveVersion(version)) return std::nullopt;
  }
}

std::optional<FlowLookup> Tracker::LookupOriginal(const Tuple& tuple, base::Time now) {
  return LookupIn(original_shards_, tuple, now);
}

std::optional<FlowLookup> Tracker::LookupWire(const Tuple& tuple, base::Time now) {
  return LookupIn(wire_shards_, tuple, now);
}

std::optional<FlowSnapshot> Tracker::Lookup(FlowID id, std::uint64_t generation, base::Time now) {
  for (;;) {
    FlowVersion version;
    {
      base::MutexLock id_lock(id_mu_);
      const auto entry = by_id_.find(id);
      if (entry == by_id_.end() || entry->second.state->generation != generation) {
        return std::nullopt;
      }
      const FlowState& state = *entry->second.state;
      if (now < state.expires_at) return SnapshotOf(state);
      version = {id, state.generation, state.version};
    }
    if (RemoveVersion(version)) return std::nullopt;
    // Another thread is removing it: look again once that removal has finished.
    std::this_thread::yield();
  }
}

bool Tracker::TupleAvailableIn(Shards& shards, const Tuple& tuple, base::Time now) {
  TupleShard& shard = shards[ShardOf(tuple)];
  for (;;) {
    FlowVersion version;
    {
      base::MutexLock id_lock(id_mu_);  // as in LookupIn
      const auto it = shard.by_tuple.find(tuple);
      if (it == shard.by_tuple.end()) return true;
      const FlowState& state = *it->second.entry->state;
      if (now < state.expires_at) return false;
      version = {state.id, state.generation, state.version};
    }
    if (!RemoveVersion(version)) std::this_thread::yield();
  }
}

bool Tracker::TupleAvailable(const Tuple& tuple, base::Time now) {
  return TupleAvailableIn(original_shards_, tuple, now) &&
         TupleAvailableIn(wire_shards_, tuple, now);
}

bool Tracker::WireTupleAvailable(const Tuple& tuple, base::Time now) {
  return TupleAvailableIn(wire_shards_, tuple, now);
}

}  // namespace cv::platct
