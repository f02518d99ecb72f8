// The connection tracker: the flow table of the tunnel firewall. Each packet goes through one
// Transaction that finds its flow (or the flow an ICMP error speaks about), advances the flow's
// state on a private copy and makes the change visible only when the caller commits; a packet
// that opens a flow creates it only then. Flows are indexed by their original tuples (as the
// host sees them) and by their wire tuples (after source NAT), 64 shards per index.
//
// Any number of threads may begin, commit, look up, sweep and remove at once. A transaction on
// an existing flow holds the lease of its packet's direction within the flow from its begin to
// its commit or abort (both leases when the packet changes the flow's TCP state or is an ICMP
// error), so packets of one direction of a flow are serialised, while the two directions and
// different flows proceed in parallel; keep the time in between short. A direction's commit
// counts on the flow as it finds it then, so the results are those of one packet at a time. The
// tracker never reads the clock: every operation that depends on time takes the caller's time. The
// table holds at most max_flows flows: a new flow beyond that evicts one in the order of
// EvictionOrder (expired, then unanswered, then the busiest source's idlest flow). Removal
// listeners run on the removing thread after the tracker released its locks, and may call the
// tracker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platct/adaptive_mutex.h"
#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platct/eviction_order.h"
#include "pkg/platform/platct/flow_state.h"
#include "pkg/platform/platct/flow_timeouts.h"
#include "pkg/platform/platct/tuple.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::platct {

enum Status : std::uint8_t {
  StatusNew = 1,       // the packet opens a new flow
  StatusExisting = 2,  // it belongs to an existing flow
  StatusRelated = 3,   // it is an ICMP error about an existing flow
};

// The identity of no flow: every field empty.
const FlowIdentity& NoFlowIdentity();

// What a transaction found. The forward tuple, forward packet and wire mapping are the flow's (for
// a new flow, this packet's), read from its identity, which the observation shares instead of
// copying; FlowID and Generation are 0 for a new flow until it is committed.
struct Observation {
  platct::FlowID flow_id = 0;
  std::uint64_t generation = 0;
  platct::Status status{};
  platct::Direction direction{};                   // the packet's direction within the flow
  bool tcp_closed = false;                         // this packet moved its TCP flow into "closed"
  std::shared_ptr<const FlowIdentity> identity{};  // none: NoFlowIdentity()

  const FlowIdentity& Identity() const { return identity ? *identity : NoFlowIdentity(); }
  const Tuple& forward_tuple() const { return Identity().forward_tuple; }
  const platpacket::Packet& forward_packet() const { return Identity().forward_packet; }
  const platct::WireMapping& wire_mapping() const { return Identity().wire_mapping; }
};

// A copy of one version of a flow record.
struct FlowSnapshot {
  FlowID id = 0;
  std::uint64_t generation = 0;
  platct::Kind kind{};  // of the forward tuple
  Tuple forward_tuple{};
  Tuple reply_tuple{};
  platpacket::Packet forward_packet{};
  std::string tcp_state;  // the state's word; empty for flows that are not TCP
  base::Time expires_at{};
  TrafficSnapshot traffic{};
  platct::WireMapping wire_mapping{};
};

// The last version of a removed flow.
struct RemovedFlow : FlowSnapshot {};

using RemovalListener = std::function<void(const RemovedFlow&)>;

// A flow found by one of its tuples, with that tuple's direction within the flow.
struct FlowLookup {
  FlowSnapshot flow;
  platct::Direction direction{};
};

inline constexpr std::size_t kDefaultMaxFlows = 65536;

class Tracker;

// One packet's pass through the tracker. Move-only; it must not outlive its tracker. Every
// transaction that a begin returned ends with one Commit or Abort; destroying an open one aborts
// it, so a lease can never be left behind.
//
// A transaction that holds its commits serves a run of packets on one thread: a commit on an
// existing flow then keeps the new version private and the flow's lease held, and the next begin
// into the transaction for a packet of that flow and of a direction it holds the lease of
// continues from that version without a lookup.
// Each packet is advanced, decided and counted as it would be alone; the versions become visible
// together when the run is published: by Publish, by a begin for another flow, once the flow is
// closing or expired, and at the latest when the transaction is destroyed. Keep runs short (one
// batch): the flow's other packets wait for the lease meanwhile.
class Transaction {
 public:
  Transaction() = default;  // no transaction: Commit fails, Observation is empty
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  const platct::Observation& Observation() const { return observation_; }

  // Makes the change visible and releases the lease, whatever the result. length is added to the
  // byte counter of the packet's direction (negative counts as 0). mapping is the source NAT's
  // translation of a new flow (default: untranslated); for an existing flow it must be the
  // flow's present mapping. Errors: a ConflictError (the flow changed, its tuples are held, or
  // the transaction is already closed) or ErrInvalidTrackingState (a bad mapping).
  base::Result<platct::Observation> Commit(std::int64_t length,
                                           const std::optional<WireMapping>& mapping = {});
  // As Commit, leaving the committed observation in Observation() rather than copying it out.
  base::Error CommitInPlace(std::int64_t length, const std::optional<WireMapping>& mapping = {});
  // Closes the transaction without change; later calls do nothing. A held run stays held.
  void Abort();

  // From now on commits on existing flows are held (see above).
  void HoldCommits() { hold_commits_ = true; }
  // Makes the held run visible and releases its lease; nothing without one.
  void Publish();

 private:
  friend class Tracker;

  void ReleaseLease();
  // Aborts the open packet and publishes the held run.
  void End();

  Tracker* tracker_ = nullptr;
  platct::Observation observation_;
  FlowState proposed_;
  std::uint64_t base_version_ = 0;
  std::shared_ptr<FlowControl> control_;
  base::Time begun_at_{};  // the caller's time at begin
  bool new_flow_ = false;
  LeaseSet leases_ = 0;  // the flow's leases it holds
  bool closed_ = true;
  // The held run: the last committed version, private while holding_, and the published version
  // it started from.
  FlowState held_;
  std::uint64_t held_base_version_ = 0;
  bool holding_ = false;
  bool hold_commits_ = false;
};

class Tracker {
 public:
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Appends a listener (an empty function is ignored); listeners are never removed.
  void AddRemovalListener(RemovalListener listener);

  // Begins a transaction for the packet; an existing flow is found by the packet's tuple in the
  // original index. Errors: ErrUnsupportedTrackingProtocol, ErrInvalidTrackingState (the packet
  // does not fit its flow or may not open one, or an ICMP error quotes no tracked flow) and
  // ConflictError (begin again).
  base::Result<Transaction> Begin(const platpacket::Packet& packet, base::Time now);
  base::Result<Transaction> BeginOriginal(const platpacket::Packet& packet, base::Time now);
  // The same, looked up in the wire index (packets from the tunnel side of source NAT).
  base::Result<Transaction> BeginWire(const platpacket::Packet& packet, base::Time now);
  // As the two above, into txn (aborting what it held): a packet path keeps its transaction in
  // place instead of moving it out of a Result.
  base::Error BeginOriginal(const platpacket::Packet& packet, base::Time now, Transaction& txn);
  base::Error BeginWire(const platpacket::Packet& packet, base::Time now, Transaction& txn);

  std::optional<FlowLookup> LookupOriginal(const Tuple& tuple, base::Time now);
  std::optional<FlowLookup> LookupWire(const Tuple& tuple, base::Time now);
  std::optional<FlowSnapshot> Lookup(FlowID id, std::uint64_t generation, base::Time now);

  // No live flow holds the tuple in either index.
  bool TupleAvailable(const Tuple& tuple, base::Time now);
  // No live flow holds the tuple in the wire index.
  bool WireTupleAvailable(const Tuple& tuple, base::Time now);

  // The largest of the tracker's normalised timeouts.
  base::Duration MaximumTimeout() const { return maximum_timeout_; }

  // Every live flow, in no fixed order; expired flows met on the way are removed.
  std::vector<FlowSnapshot> Snapshot(base::Time now);
  // Removes every flow expired at now.
  std::vector<RemovedFlow> Sweep(base::Time now);
  bool Remove(FlowID id, std::uint64_t generation);
  // Removes the flows (live or expired) that the predicate selects. The predicate runs under the
  // tracker's id lock and must not call the tracker.
  std::vector<RemovedFlow> RemoveIf(const std::function<bool(const FlowSnapshot&)>& predicate);
  std::vector<RemovedFlow> Flush();

 private:
  friend class Transaction;
  friend std::shared_ptr<Tracker> NewTracker(const FlowTimeouts& timeouts, std::size_t max_flows);

  static constexpr int kShardBits = 6;
  static constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

  // A tuple with its TupleMapHash, for a lookup that is repeated or made in several maps.
  struct HashedTuple {
    const Tuple& tuple;
    std::size_t hash;
  };
  // A cheap multiply-mix of the fields: its top bits pick the shard, and the map inside the shard
  // takes its bucket from the remainder by a prime, so one hash serves both. Not noexcept, so
  // that the maps keep each node's hash instead of recomputing it while they walk a bucket.
  struct TupleMapHash {
    using is_transparent = void;
    std::size_t operator()(const Tuple& tuple) const;
    std::size_t operator()(const HashedTuple& key) const { return key.hash; }
  };
  struct TupleMapEqual {
    using is_transparent = void;
    bool operator()(const Tuple& a, const Tuple& b) const { return a == b; }
    bool operator()(const HashedTuple& a, const Tuple& b) const { return a.tuple == b; }
    bool operator()(const Tuple& a, const HashedTuple& b) const { return a == b.tuple; }
  };
  struct IdEntry {
    // The current version: written under id_mu_, the flow's state_mu and a lease of the flow;
    // read under id_mu_, or under state_mu by a transaction that holds one direction's lease.
    std::shared_ptr<const FlowState> state;
    // Every version's control, for readers that hold only a shard lock.
    std::shared_ptr<FlowControl> control;
    EvictionOrder::Handle order;
  };
  struct TupleIndex {
    // The flow's entry in by_id_: the map is node-based, and the flow's tuple entries leave the
    // shards before the IdEntry goes.
    IdEntry* entry = nullptr;
    platct::Direction direction{};
  };
  // Changed only under id_mu_ and the shard's lock, so holding either is enough to read it.
  struct alignas(64) TupleShard {
    AdaptiveMutex mu;
    std::unordered_map<Tuple, TupleIndex, TupleMapHash, TupleMapEqual> by_tuple;
  };
  using Shards = std::array<TupleShard, kShardCount>;

  using IdMap = std::unordered_map<FlowID, IdEntry>;

  // One exact version of a record.
  struct FlowVersion {
    FlowID id = 0;
    std::uint64_t generation = 0;
    std::uint64_t version = 0;
  };

  // Locks the shards of a flow's four tuples: original ones in ascending shard order, then wire
  // ones likewise, each shard once; unlocks in reverse order.
  class ShardLocks {
   public:
    ShardLocks(Tracker& tracker, const FlowIdentity& identity);

   private:
    // Which shards a flow's tuples fall in is known only at run time, so the analysis cannot
    // name these locks: the tuple maps are not marked as guarded, and the scope takes them on
    // trust.
    std::array<std::optional<base::MutexLock<AdaptiveMutex>>, 4> locks_;
  };

  Tracker(const FlowTimeouts& timeouts, std::size_t max_flows);

  static std::size_t ShardOf(std::size_t map_hash) {
    return map_hash >> (sizeof(std::size_t) * 8 - kShardBits);
  }
  static std::size_t ShardOf(const Tuple& tuple) { return ShardOf(TupleMapHash{}(tuple)); }
  // Fills identity.shards and identity.translated from its tuples.
  static void AssignShards(FlowIdentity& identity);
  static FlowSnapshot SnapshotOf(const FlowState& state);

  base::Result<Transaction> BeginIn(Shards& shards, const platpacket::Packet& packet,
                                    base::Time now);
  // Fills every field of txn that a commit reads, whatever it held before; txn must not be open.
  base::Error BeginInto(Shards& shards, const platpacket::Packet& packet, base::Time now,
                        Transaction& txn);
  // Fills txn for the flow that holds the tuple; none when no flow holds it (or the one that held
  // it had expired and was removed).
  std::optional<base::Error> BeginExisting(Shards& shards, const Tuple& tuple,
                                           const platpacket::Packet& packet, base::Time now,
                                           bool related, Transaction& txn);
  base::Error ProposeNew(const platpacket::Packet& packet, base::Time now, Transaction& txn);

  // Continues txn's held run when the packet belongs to its flow, looked up in shards; none after
  // publishing the run when it does not (or the flow is closing or expired).
  std::optional<base::Error> ContinueHeld(Shards& shards, const platpacket::Packet& packet,
                                          base::Time now, Transaction& txn);
  base::Error CommitNew(Transaction& txn, std::int64_t length, const WireMapping& mapping);
  base::Error CommitExisting(Transaction& txn, std::int64_t length);
  // Makes record the flow's current version if the flow is still at base_version; a transaction
  // that holds one direction's lease keeps the other direction's counters and the later expiry
  // of the current version instead, which is all the other direction may have changed since.
  base::Error PublishVersion(Transaction& txn, FlowState&& record, std::uint64_t base_version);
  // With id_mu_ held: removes flows in eviction order until the table has room for one more.
  // Flows with an open transaction or a removal under way are passed over.
  void EvictLocked(base::Time now, std::vector<RemovedFlow>& evicted) REQUIRES(id_mu_);

  std::optional<FlowLookup> LookupIn(Shards& shards, const Tuple& tuple, base::Time now);
  bool TupleAvailableIn(Shards& shards, const Tuple& tuple, base::Time now);

  // The removal protocol: claims the flow's closing mark, waits for its lease and removes it when
  // the record still has that generation (and version, when given).
  std::optional<RemovedFlow> RemoveMatching(FlowID id, std::uint64_t generation,
                                            std::optional<std::uint64_t> version);
  // Removes that exact version and notifies the listeners of it.
  bool RemoveVersion(const FlowVersion& version);
  // With id_mu_ and the flow's lease held: deletes the record from every index.
  RemovedFlow EraseLocked(IdMap::iterator entry) REQUIRES(id_mu_);
  void NotifyRemoved(const std::vector<RemovedFlow>& removed);

  const FlowTimeouts timeouts_;
  const base::Duration maximum_timeout_;
  const std::size_t max_flows_;

  AdaptiveMutex id_mu_;
  FlowID next_id_ GUARDED_BY(id_mu_) = 0;
  std::uint64_t generation_ GUARDED_BY(id_mu_) = 0;
  IdMap by_id_ GUARDED_BY(id_mu_);
  EvictionOrder eviction_order_ GUARDED_BY(id_mu_);

  Shards original_shards_;
  Shards wire_shards_;

  base::Mutex listeners_mu_;
  std::vector<RemovalListener> listeners_ GUARDED_BY(listeners_mu_);
};

// A tracker with the normalised timeouts, holding at most max_flows flows (0: the default).
std::shared_ptr<Tracker> NewTracker(const FlowTimeouts& timeouts,
                                    std::size_t max_flows = kDefaultMaxFlows);

}  // namespace cv::platct
