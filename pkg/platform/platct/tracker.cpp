// Transactions: begin, commit and abort, and the eviction that keeps the table within its cap.
// Lock order everywhere: a flow's forward lease, its reply lease, id_mu_, original shards in
// ascending order, wire shards in ascending order, the flow's state_mu. Nobody waits for a lease
// while holding id_mu_ or a shard (eviction only tries leases), and a holder of the reply lease
// only tries the forward one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/thread_block_cache.h"
#include "pkg/platform/platct/tracker.h"

namespace cv::platct {
namespace {

using platpacket::Packet;

std::uint64_t CountedLength(std::int64_t length) {
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

void AddTraffic(TrafficSnapshot& traffic, Direction direction, std::int64_t length) {
  if (direction == DirectionReply) {
    traffic.reverse_packets += 1;
    traffic.reverse_bytes += CountedLength(length);
  } else {
    traffic.forward_packets += 1;
    traffic.forward_bytes += CountedLength(length);
  }
}

Direction Opposite(Direction direction) {
  return direction == DirectionForward ? DirectionReply : DirectionForward;
}

// Every commit publishes a new version; the committing thread usually frees the one it replaces,
// so the versions come from that thread's block cache rather than the heap.
std::shared_ptr<FlowState> NewVersion(FlowState&& record) {
  return std::allocate_shared<FlowState>(base::ThreadCachedAllocator<FlowState>{},
                                         std::move(record));
}

}  // namespace

const FlowIdentity& NoFlowIdentity() {
  static const FlowIdentity none;
  return none;
}

// --- Transaction ---

Transaction::Transaction(Transaction&& other) noexcept
    : tracker_(other.tracker_),
      observation_(std::move(other.observation_)),
      proposed_(std::move(other.proposed_)),
      base_version_(other.base_version_),
      control_(std::move(other.control_)),
      begun_at_(other.begun_at_),
      new_flow_(other.new_flow_),
      leases_(std::exchange(other.leases_, 0)),
      closed_(std::exchange(other.closed_, true)),
      held_(std::move(other.held_)),
      held_base_version_(other.held_base_version_),
      holding_(std::exchange(other.holding_, false)),
      hold_commits_(other.hold_commits_) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    End();
    tracker_ = other.tracker_;
    observation_ = std::move(other.observation_);
    proposed_ = std::move(other.proposed_);
    base_version_ = other.base_version_;
    control_ = std::move(other.control_);
    begun_at_ = other.begun_at_;
    new_flow_ = other.new_flow_;
    leases_ = std::exchange(other.leases_, 0);
    closed_ = std::exchange(other.closed_, true);
    held_ = std::move(other.held_);
    held_base_version_ = other.held_base_version_;
    holding_ = std::exchange(other.holding_, false);
    hold_commits_ = other.hold_commits_;
  }
  return *this;
}

Transaction::~Transaction() { End(); }

void Transaction::End() {
  Abort();
  Publish();
}

void Transaction::Publish() {
  if (!holding_) return;
  holding_ = false;
  // The lease kept the flow as the run found it, so the version check cannot fail.
  tracker_->PublishVersion(*this, std::move(held_), held_base_version_).IgnoreError();
  held_ = FlowState{};
  ReleaseLease();
}

void Transaction::ReleaseLease() {
  if (leases_ == 0) return;
  control_->Unlock(std::exchange(leases_, 0));
}

void Transaction::Abort() {
  if (closed_) return;
  closed_ = true;
  if (!holding_) ReleaseLease();
}

base::Result<platct::Observation> Transaction::Commit(std::int64_t length,
                                                      const std::optional<WireMapping>& mapping) {
  if (base::Error err = CommitInPlace(length, mapping)) return err;
  return observation_;
}

base::Error Transaction::CommitInPlace(std::int64_t length,
                                       const std::optional<WireMapping>& mapping) {
  if (closed_ || tracker_ == nullptr) return ConflictErrorOf(ConflictFlowChanged);
  closed_ = true;
  struct LeaseRelease {
    Transaction& txn;
    ~LeaseRelease() {
      if (!txn.holding_) txn.ReleaseLease();
    }
  } release{*this};

  if (!proposed_.identity) return ErrInvalidTrackingState;
  const FlowIdentity& identity = *proposed_.identity;
  if (!new_flow_) {
    if (mapping && *mapping != observation_.wire_mapping()) return ErrInvalidTrackingState;
    return tracker_->CommitExisting(*this, length);
  }
  const WireMapping& wire = mapping ? *mapping : identity.wire_mapping;
  const Tuple& forward = identity.forward_tuple;
  if (wire.reply != wire.forward.Reverse() || wire.forward.kind != forward.kind ||
      wire.forward.family != forward.family || wire.forward.protocol != forward.protocol) {
    return ErrInvalidTrackingState;
  }
  return tracker_->CommitNew(*this, length, wire);
}

// --- Tracker ---

Tracker::Tracker(const FlowTimeouts& timeouts, std::size_t max_flows)
    : timeouts_(timeouts.Normalized()),
      maximum_timeout_(timeouts_.Maximum()),
      max_flows_(max_flows > 0 ? max_flows : kDefaultMaxFlows) {}

std::shared_ptr<Tracker> NewTracker(const FlowTimeouts& timeouts, std::size_t max_flows) {
  return std::shared_ptr<Tracker>(new Tracker(timeouts, max_flows));
}

Tracker::ShardLocks::ShardLocks(Tracker& tracker, const FlowIdentity& identity) {
  std::size_t next = 0;
  const auto lock_pair = [&](Shards& shards, std::size_t a, std::size_t b) {
    if (a > b) std::swap(a, b);
    locks_[next++].emplace(shards[a].mu);
    if (b != a) locks_[next++].emplace(shards[b].mu);
  };
  lock_pair(tracker.original_shards_, identity.shards[0], identity.shards[1]);
  lock_pair(tracker.wire_shards_, identity.shards[2], identity.shards[3]);
}

std::size_t Tracker::TupleMapHash::operator()(const Tuple& tuple) const {
  // The finaliser of splitmix64 over each word, chained.
  const auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::uint64_t words[4];
  const std::array<std::uint8_t, 16> src = tuple.src.As16();
  const std::array<std::uint8_t, 16> dst = tuple.dst.As16();
  std::memcpy(&words[0], src.data(), 16);
  std::memcpy(&words[2], dst.data(), 16);
  std::uint64_t h =
      mix(static_cast<std::uint64_t>(tuple.kind) | std::uint64_t{tuple.protocol.Number()} << 8 |
          std::uint64_t{tuple.echo_reply} << 16 | std::uint64_t{tuple.src_port} << 24 |
          (std::uint64_t{tuple.dst_port} << 40 ^ std::uint64_t{tuple.icmp_id} << 48));
  for (std::uint64_t word : words) h = mix(h ^ word);
  return static_cast<std::size_t>(h);
}

void Tracker::AssignShards(FlowIdentity& identity) {
  const std::size_t forward = ShardOf(identity.forward_tuple);
  const std::size_t reply = ShardOf(identity.reply_tuple);
  const bool untranslated = identity.wire_mapping.forward == identity.forward_tuple &&
                            identity.wire_mapping.reply == identity.reply_tuple;
  identity.shards = {forward, reply,
                     untranslated ? forward : ShardOf(identity.wire_mapping.forward),
                     untranslated ? reply : ShardOf(identity.wire_mapping.reply)};
  identity.translated = !untranslated;
}

FlowSnapshot Tracker::SnapshotOf(const FlowState& state) {
  const FlowIdentity& identity = *state.identity;
  return FlowSnapshot{
      .id = state.id,
      .generation = state.generation,
      .kind = identity.forward_tuple.kind,
      .forward_tuple = identity.forward_tuple,
      .reply_tuple = identity.reply_tuple,
      .forward_packet = identity.forward_packet,
      .tcp_state = std::string(String(state.tcp_state)),
      .expires_at = state.expires_at,
      .traffic = state.traffic,
      .wire_mapping = identity.wire_mapping,
  };
}

void Tracker::AddRemovalListener(RemovalListener listener) {
  if (!listener) return;
  base::MutexLock lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

base::Result<Transaction> Tracker::Begin(const Packet& packet, base::Time now) {
  return BeginIn(original_shards_, packet, now);
}

base::Result<Transaction> Tracker::BeginOriginal(const Packet& packet, base::Time now) {
  return BeginIn(original_shards_, packet, now);
}

base::Result<Transaction> Tracker::BeginWire(const Packet& packet, base::Time now) {
  return BeginIn(wire_shards_, packet, now);
}

base::Error Tracker::BeginOriginal(const Packet& packet, base::Time now, Transaction& txn) {
  txn.Abort();
  return BeginInto(original_shards_, packet, now, txn);
}

base::Error Tracker::BeginWire(const Packet& packet, base::Time now, Transaction& txn) {
  txn.Abort();
  return BeginInto(wire_shards_, packet, now, txn);
}

base::Result<Transaction> Tracker::BeginIn(Shards& shards, const Packet& packet, base::Time now) {
  // Filled in place and returned by name: a Transaction is large to move.
  base::Result<Transaction> out{Transaction()};
  if (base::Error err = BeginInto(shards, packet, now, *out)) out = err;
  return out;
}

base::Error Tracker::BeginInto(Shards& shards, const Packet& packet, base::Time now,
                               Transaction& txn) {
  if (txn.holding_) {
    if (std::optional<base::Error> continued = ContinueHeld(shards, packet, now, txn)) {
      return *continued;
    }
  }
  Tuple tuple;
  const base::Error untracked = TupleFromPacket(packet, tuple);
  if (untracked && !IsICMPError(packet)) return untracked;
  if (!untracked) {
    if (std::optional<base::Error> existing =
            BeginExisting(shards, tuple, packet, now, /*related=*/false, txn)) {
      return *existing;
    }
  }
  if (const std::optional<Tuple> quoted = RelatedTuple(packet)) {
    if (std::optional<base::Error> related =
            BeginExisting(shards, *quoted, packet, now, /*related=*/true, txn)) {
      return *related;
    }
    return ErrInvalidTrackingState;
  }
  return ProposeNew(packet, now, txn);
}

std::optional<base::Error> Tracker::BeginExisting(Shards& shards, const Tuple& tuple,
                                                  const Packet& packet, base::Time now,
                                                  bool related, Transaction& txn) {
  const HashedTuple key{tuple, TupleMapHash{}(tuple)};
  TupleShard& shard = shards[ShardOf(key.hash)];
  for (;;) {
    std::shared_ptr<FlowControl> control;
    const TupleIndex* index = nullptr;
    // The direction picks the lease to take, so it is read while the shard lock keeps the entry.
    Direction entry_direction{};
    {
      base::MutexLock lock(shard.mu);
      const auto it = shard.by_tuple.find(key);
      if (it == shard.by_tuple.end()) return std::nullopt;
      control = it->second.entry->control;
      index = &it->second;
      entry_direction = index->direction;
    }
    if (control->closing.load()) return ConflictErrorOf(ConflictFlowChanged);

    // An ICMP error speaks for the whole flow.
    LeaseSet leases = related ? kLeaseBoth : LeaseOf(entry_direction);
    control->Lock(leases);
    FlowState& proposed = txn.proposed_;
    bool tcp_closed = false;
    bool expired = false;
    for (;;) {
      if (control->closing.load()) {
        control->Unlock(leases);
        return ConflictErrorOf(ConflictFlowChanged);
      }
      // Not closing under a lease, the flow has not been removed (a removal marks it closing
      // first and keeps the mark once it erased the flow) and cannot be: its entry is still the
      // one found above, and only removals, which need both leases, erase it.
      {
        base::MutexLock state_lock(control->state_mu);
        proposed = *index->entry->state;
      }
      if (!(now < proposed.expires_at)) {
        expired = true;
        break;
      }
      if (related) {
        Refresh(proposed, now, timeouts_);
        break;
      }
      const TCPState tcp_state = proposed.tcp_state;
      const TCPFINFlags tcp_fins = proposed.tcp_fins;
      base::Result<bool> advanced =
          AdvanceExisting(proposed, entry_direction, now, packet, timeouts_);
      if (!advanced.ok()) {
        control->Unlock(leases);
        return advanced.error();
      }
      tcp_closed = *advanced;
      if (leases == kLeaseBoth ||
          (proposed.tcp_state == tcp_state && proposed.tcp_fins == tcp_fins)) {
        break;
      }
      // The packet changes what the other direction is judged by: it needs that lease too, and
      // is judged again on the version it finds then.
      if (leases == kLeaseForward) {
        control->Lock(kLeaseReply);
      } else if (!control->TryLock(kLeaseForward)) {
        control->Unlock(leases);
        control->Lock(kLeaseBoth);
      }
      leases = kLeaseBoth;
    }
    if (expired) {
      const FlowVersion version{proposed.id, proposed.generation, proposed.version};
      control->Unlock(leases);
      // Once the expired flow is gone the packet may open a new one.
      if (RemoveVersion(version)) return std::nullopt;
      continue;
    }

    platct::Observation& observation = txn.observation_;
    observation.flow_id = proposed.id;
    observation.generation = proposed.generation;
    observation.status = related ? StatusRelated : StatusExisting;
    observation.direction = related ? Opposite(entry_direction) : entry_direction;
    observation.tcp_closed = tcp_closed;
    observation.identity = proposed.identity;
    txn.tracker_ = this;
    txn.base_version_ = proposed.version;
    txn.control_ = std::move(control);
    txn.new_flow_ = false;
    txn.leases_ = leases;
    txn.closed_ = false;
    return base::Error();
  }
}

std::optional<base::Error> Tracker::ContinueHeld(Shards& shards, const Packet& packet,
                                                 base::Time now, Transaction& txn) {
  const FlowState& held = txn.held_;
  const FlowIdentity& identity = *held.identity;
  const bool wire = &shards == &wire_shards_;
  const Tuple& forward = wire ? identity.wire_mapping.forward : identity.forward_tuple;
  const Tuple& reply = wire ? identity.wire_mapping.reply : identity.reply_tuple;
  Tuple tuple;
  // A packet of another flow, an ICMP error (which speaks about a flow rather than belonging to
  // it) and a flow that a remover waits for or that has expired take the usual way.
  if (TupleFromPacket(packet, tuple) || (tuple != forward && tuple != reply) ||
      txn.control_->closing.load() || !(now < held.expires_at)) {
    txn.Publish();
    return std::nullopt;
  }
  const Direction direction = tuple == forward ? DirectionForward : DirectionReply;
  // A packet of a direction whose lease the run does not hold takes the usual way too.
  if ((txn.leases_ & LeaseOf(direction)) == 0) {
    txn.Publish();
    return std::nullopt;
  }
  txn.proposed_ = held;
  base::Result<bool> advanced = AdvanceExisting(txn.proposed_, direction, now, packet, timeouts_);
  if (!advanced.ok()) return advanced.error();
  // So does one that changes what the other direction is judged by, when the run holds only
  // this direction's lease.
  if (txn.leases_ != kLeaseBoth &&
      (txn.proposed_.tcp_state != held.tcp_state || txn.proposed_.tcp_fins != held.tcp_fins)) {
    txn.Publish();
    return std::nullopt;
  }
  platct::Observation& observation = txn.observation_;
  observation.flow_id = held.id;
  observation.generation = held.generation;
  observation.status = StatusExisting;
  observation.direction = direction;
  observation.tcp_closed = *advanced;
  observation.identity = held.identity;
  txn.base_version_ = held.version;
  txn.new_flow_ = false;
  txn.closed_ = false;
  return base::Error();
}

base::Error Tracker::ProposeNew(const Packet& packet, base::Time now, Transaction& txn) {
  base::Result<Tuple> tuple = NewFlowTuple(packet);
  if (!tuple.ok()) return tuple.error();
  auto identity = std::make_shared<FlowIdentity>();
  identity->forward_tuple = *tuple;
  identity->reply_tuple = tuple->Reverse();
  identity->wire_mapping = WireMapping{identity->forward_tuple, identity->reply_tuple};
  identity->forward_packet = packet.WithoutByteSlices();
  AssignShards(*identity);

  txn.proposed_ = FlowState{.tcp_state = tuple->kind == KindTCP ? TCPStateSynSent : TCPStateNone};
  txn.proposed_.identity = identity;
  Refresh(txn.proposed_, now, timeouts_);
  platct::Observation& observation = txn.observation_;
  observation.flow_id = 0;
  observation.generation = 0;
  observation.status = StatusNew;
  observation.direction = DirectionForward;
  observation.tcp_closed = false;
  observation.identity = std::move(identity);
  txn.tracker_ = this;
  txn.base_version_ = 0;
  txn.control_ = nullptr;
  txn.begun_at_ = now;
  txn.new_flow_ = true;
  txn.closed_ = false;
  return base::Error();
}

base::Error Tracker::CommitNew(Transaction& txn, std::int64_t length, const WireMapping& mapping) {
  FlowState& record = txn.proposed_;
  if (mapping != record.identity->wire_mapping) {
    auto identity = std::make_shared<FlowIdentity>(*record.identity);
    identity->wire_mapping = mapping;
    AssignShards(*identity);
    record.identity = std::move(identity);
  }
  // Everything that allocates happens before id_mu_ is taken; only the id is assigned under it.
  record.version = 1;
  record.control = std::make_shared<FlowControl>();
  record.traffic = TrafficSnapshot{.forward_packets = 1, .forward_bytes = CountedLength(length)};
  const std::shared_ptr<FlowState> state = NewVersion(std::move(record));
  const FlowIdentity& identity = *state->identity;
  const std::array<std::size_t, 4>& shards = identity.shards;
  std::vector<RemovedFlow> evicted;
  const ConflictKind conflict = [&] {
    base::MutexLock id_lock(id_mu_);
    if (by_id_.size() >= max_flows_) EvictLocked(txn.begun_at_, evicted);
    ShardLocks shard_locks(*this, identity);
    if (identity.forward_tuple == identity.reply_tuple ||
        original_shards_[shards[0]].by_tuple.contains(identity.forward_tuple) ||
        original_shards_[shards[1]].by_tuple.contains(identity.reply_tuple)) {
      return ConflictOriginalTupleInUse;
    }
    if (mapping.forward == mapping.reply ||
        wire_shards_[shards[2]].by_tuple.contains(mapping.forward) ||
        wire_shards_[shards[3]].by_tuple.contains(mapping.reply)) {
      return ConflictWireTupleInUse;
    }
    state->id = ++next_id_;
    state->generation = ++generation_;
    IdEntry& entry =
        by_id_.emplace(state->id, IdEntry{state, state->control, eviction_order_.Add(*state)})
            .first->second;
    const auto index = [&](TupleShard& shard, const Tuple& tuple, Direction direction) {
      shard.by_tuple.emplace(tuple, TupleIndex{&entry, direction});
    };
    index(original_shards_[shards[0]], identity.forward_tuple, DirectionForward);
    index(original_shards_[shards[1]], identity.reply_tuple, DirectionReply);
    index(wire_shards_[shards[2]], mapping.forward, DirectionForward);
    index(wire_shards_[shards[3]], mapping.reply, DirectionReply);
    return ConflictKind{};
  }();
  NotifyRemoved(evicted);
  if (conflict != ConflictKind{}) return ConflictErrorOf(conflict);
  platct::Observation& observation = txn.observation_;
  observation.flow_id = state->id;
  observation.generation = state->generation;
  observation.identity = state->identity;
  return base::Error();
}

base::Error Tracker::CommitExisting(Transaction& txn, std::int64_t length) {
  FlowState& record = txn.proposed_;
  record.version = txn.base_version_ + 1;
  AddTraffic(record.traffic, txn.observation_.direction, length);
  if (txn.hold_commits_) {
    if (!txn.holding_) txn.held_base_version_ = txn.base_version_;
    // Copied, not moved: the proposal keeps the flow's shared pointers, so that the next packet
    // of the run copies the version back without touching their counts, which the other
    // direction's thread uses too.
    txn.held_ = record;
    txn.holding_ = true;
    return base::Error();
  }
  return PublishVersion(txn, std::move(record), txn.base_version_);
}

base::Error Tracker::PublishVersion(Transaction& txn, FlowState&& record,
                                    std::uint64_t base_version) {
  const FlowID id = record.id;
  const std::uint64_t generation = record.generation;
  std::shared_ptr<FlowState> fresh = NewVersion(std::move(record));
  FlowState& merged = *fresh;
  std::shared_ptr<const FlowState> state = std::move(fresh);
  // Released after id_mu_, so that the old version is freed outside the lock.
  std::shared_ptr<const FlowState> old_state;
  {
    // The shards point at the flow's IdEntry, not at a version, so they stay as they are.
    base::MutexLock id_lock(id_mu_);
    const auto entry = by_id_.find(id);
    if (entry == by_id_.end()) return ConflictErrorOf(ConflictFlowChanged);
    const FlowState& current = *entry->second.state;
    if (current.control != txn.control_ || current.generation != generation) {
      return ConflictErrorOf(ConflictFlowChanged);
    }
    if (txn.leases_ == kLeaseBoth) {
      if (current.version != base_version) return ConflictErrorOf(ConflictFlowChanged);
    } else {
      // Since the transaction began, the other direction's commits changed only that direction's
      // counters and the expiry (the TCP state needs both leases): the flow keeps those counters
      // and the later expiry, which the later of the two packets sets.
      merged.version = current.version + (merged.version - base_version);
      if (merged.expires_at < current.expires_at) merged.expires_at = current.expires_at;
      if (txn.leases_ == kLeaseForward) {
        merged.traffic.reverse_packets = current.traffic.reverse_packets;
        merged.traffic.reverse_bytes = current.traffic.reverse_bytes;
      } else {
        merged.traffic.forward_packets = current.traffic.forward_packets;
        merged.traffic.forward_bytes = current.traffic.forward_bytes;
      }
    }
    {
      base::MutexLock state_lock(txn.control_->state_mu);
      old_state = std::exchange(entry->second.state, std::move(state));
    }
    eviction_order_.Update(entry->second.order, merged);
  }
  return base::Error();
}

void Tracker::EvictLocked(base::Time now, std::vector<RemovedFlow>& evicted) {
  const std::function<bool(FlowID)> evict = [&](FlowID id) REQUIRES(id_mu_) {
    const auto entry = by_id_.find(id);
    const std::shared_ptr<FlowControl> control = entry->second.control;
    // A flow with an open transaction is in use, and one that another remover has claimed goes
    // away by itself; trying the lease never waits, so the lock order holds.
    if (control->closing.load() || !control->TryLock(kLeaseBoth)) return false;
    if (control->closing.exchange(true)) {
      control->Unlock(kLeaseBoth);
      return false;
    }
    evicted.push_back(EraseLocked(entry));
    control->Unlock(kLeaseBoth);
    return true;
  };
  while (by_id_.size() >= max_flows_) {
    if (!eviction_order_.EvictOne(now, evict)) return;
  }
}

}  // namespace cv::platct
