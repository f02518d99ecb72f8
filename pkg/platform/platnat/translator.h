// The user-space IPv4 source NAT on tunnel packets. Outbound packets of flows that match a rule
// leave with the rule's translated source and a source port (or echo identifier) from the
// reserved range 22000-32767; replies and ICMP errors of translated flows are mapped back on the
// way in. The translator keeps no flow table: each translated flow lives in the connection
// tracker, whose wire mapping records the translated tuples; the translator holds only the
// tuples it has reserved, its rules, the managed (own tunnel) addresses and four counters. A
// reservation is given back by Abort or when the tracker removes the flow.
//
// Packets of both directions are translated on many threads at once while one task replaces
// rules, sets managed addresses and sweeps; every operation is safe from any thread. Nothing is
// logged.
//
// Outbound, inside the firewall's tracker transaction: Prepare, RewriteForward on the packet,
// commit the flow with WireMapping(), then ConfirmForward (committed) or Abort (rewrite or commit
// failed; the caller puts its copy of the untouched bytes back). Inbound: NormalizeInbound within
// the caller's wire-index transaction and ConfirmReverse once the packet is allowed, or Reverse,
// which does both with a transaction of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/time.h"
#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platct/tuple.h"
#include "pkg/platform/platnat/rule.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::platnat {

// The ports and echo identifiers that belong to the source NAT.
inline constexpr std::uint16_t kReservedPortFirst = 22000;
inline constexpr std::uint16_t kReservedPortLast = 32767;
inline constexpr std::uint32_t kReservedPortCount = kReservedPortLast - kReservedPortFirst + 1;
constexpr bool IsReservedPort(std::uint16_t value) {
  return value >= kReservedPortFirst && value <= kReservedPortLast;
}

struct CounterSnapshot {
  std::uint64_t translated_forward_packets = 0;
  std::uint64_t translated_reverse_packets = 0;
  std::uint64_t translated_related_icmp_errors = 0;
  std::uint64_t allocation_exhaustion_failures = 0;
  std::uint64_t active_allocations = 0;

  friend bool operator==(const CounterSnapshot&, const CounterSnapshot&) = default;
};

enum ReverseResult : std::uint8_t {
  ReverseUnchanged = 0,          // nothing to do; the packet is untouched
  ReverseTranslated = 1,         // a reply was mapped back
  ReverseRelatedTranslated = 2,  // an ICMP error about a translated flow was mapped back
  ReverseRejected = 3,           // drop the packet; always with an error
};

struct ReverseOutcome {
  ReverseResult result = ReverseUnchanged;
  base::Error error;
};

class Translator;

// The translation of one outbound packet, made by Prepare and used within the same tracker
// transaction. Not shared between threads.
class Prepared {
 public:
  // The mapping to commit the flow with.
  const platct::WireMapping& WireMapping() const { return mapping_; }
  // The flow's forward tuple before and after translation.
  const platct::Tuple& Original() const { return original_; }
  const platct::Tuple& Translated() const { return mapping_.forward; }
  // Whether RewriteForward changes the packet.
  bool Rewrites() const { return rewrite_; }

  // Rewrites the packet in place (nothing when Rewrites() is false).
  base::Error RewriteForward(std::span<std::uint8_t> bytes) const;
  // The commit succeeded: counts the translation; the reservation stays with the flow.
  void ConfirmForward() const;
  // The packet did not go out: gives back the reservation of a new flow, once.
  void Abort();

 private:
  friend class Translator;

  Translator* translator_ = nullptr;
  platct::Tuple original_;
  platct::WireMapping mapping_;
  bool reserved_ = false;
  bool rewrite_ = false;
  bool related_ = false;
  bool aborted_ = false;
};

struct PrepareResult {
  std::optional<Prepared> prepared;  // none: the packet leaves as it is
  // A rule matched the flow (the firewall refuses flows that need NAT but match none).
  bool matched = false;
  base::Error error;
};

class Translator {
 public:
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Replaces the whole list (masked, in order). ErrInvalidRule for the first invalid rule, and
  // the installed rules stay.
  base::Error ReplaceRules(std::vector<Rule> rules);
  std::vector<Rule> Rules() const;
  CounterSnapshot Counters() const;

  // The node's own tunnel addresses (IPv4 only; others are skipped). Addresses dropped from the
  // list stay managed while reservations use them and for the tracker's longest flow timeout.
  void SetManagedAddresses(std::span<const base::Addr> addresses, base::Time now);
  // Forgets retired addresses that nothing uses any more.
  void SweepManagedAddresses(base::Time now);

  // For an outbound packet that the firewall allows; observation is what the firewall's tracker
  // transaction saw of its flow.
  PrepareResult Prepare(base::Time now, const platpacket::Packet& packet,
                        const platct::Observation& observation);
  // The same into out (whatever it held), for a caller that keeps the result in place.
  void Prepare(base::Time now, const platpacket::Packet& packet,
               const platct::Observation& observation, PrepareResult& out);

  // Maps an inbound packet back within the caller's transaction (opened on the tracker's wire
  // index for this packet, which the translator neither commits nor releases; none is
  // rejected).
  ReverseOutcome NormalizeInbound(std::span<std::uint8_t> bytes, const platct::Transaction* txn,
                                  base::Time now);
  // The same with packet, the parse of bytes, from a caller that has one.
  ReverseOutcome NormalizeInbound(std::span<std::uint8_t> bytes, const platpacket::Packet& packet,
                                  const platct::Transaction* txn, base::Time now);
  // Counts a translated inbound packet once the firewall allowed it.
  void ConfirmReverse(ReverseResult result);
  // An inbound packet, or the packet an inbound ICMP error quotes, that is addressed to a
  // managed address in the reserved range and has no flow: it must be dropped.
  bool RejectUnmappedInbound(base::Time now, const platpacket::Packet& packet);
  // NormalizeInbound and ConfirmReverse with a transaction of its own, never committed.
  ReverseOutcome Reverse(std::span<std::uint8_t> bytes, base::Time now);

 private:
  friend class Prepared;
  friend base::Result<std::shared_ptr<Translator>> NewTranslator(
      std::shared_ptr<platct::Tracker> tracker, std::vector<Rule> rules);

  struct ManagedAddress {
    bool active = false;
    base::Time retire_after;
    std::int64_t references = 0;
  };

  explicit Translator(std::shared_ptr<platct::Tracker> tracker) : tracker_(std::move(tracker)) {}

  // The translated source of the first rule that covers the packet's addresses.
  std::optional<base::Addr> Match(const platpacket::Packet& packet) const;
  // With policy_mu_ held.
  std::optional<base::Addr> MatchLocked(const platpacket::Packet& packet) const
      REQUIRES_SHARED(policy_mu_);
  // Match of the flow's first packet; for a committed flow from this thread's memo while the
  // rules are those it was made with.
  std::optional<base::Addr> MatchFlow(const platct::Observation& observation) const;
  bool IsActiveManagedAddress(const base::Addr& addr) const;
  bool IsManagedAddress(const base::Addr& addr, base::Time now) const;
  // With policy_mu_ held.
  bool IsRuleSourceLocked(const base::Addr& addr) const REQUIRES_SHARED(policy_mu_);
  void AddAddressReference(const base::Addr& addr);
  void RemoveAddressReference(const base::Addr& addr);

  // Reserves a translated forward tuple for a new flow from source.
  base::Result<platct::Tuple> Allocate(const base::Addr& source, base::Time now,
                                       const platct::Tuple& original);
  bool TryReserve(const platct::Tuple& candidate, const platct::Tuple& original, base::Time now);
  // Gives back the reservation of translated when it is held for original; another flow that
  // meets the same tuple (an untranslated flow that kept it as its own) leaves it alone.
  void Release(const platct::Tuple& translated, const platct::Tuple& original);
  void ReleaseFlow(const platct::RemovedFlow& flow);

  const std::shared_ptr<platct::Tracker> tracker_;

  mutable base::SharedMutex policy_mu_;
  std::vector<Rule> rules_;
  // Unique among every translator's lists, changed with rules_ under policy_mu_.
  std::atomic<std::uint64_t> rules_serial_{0};
  std::unordered_map<base::Addr, ManagedAddress> managed_ GUARDED_BY(policy_mu_);

  mutable base::Mutex allocation_mu_;
  // Reserved translated forward tuples, each with the original forward tuple of its flow.
  std::unordered_map<platct::Tuple, platct::Tuple> allocated_ GUARDED_BY(allocation_mu_);

  std::atomic<std::uint64_t> translated_forward_{0};
  std::atomic<std::uint64_t> translated_reverse_{0};
  std::atomic<std::uint64_t> translated_related_{0};
  std::atomic<std::uint64_t> allocation_exhaustion_{0};
};

// A translator over the tracker (ErrInvalidRule without one) with the rules installed. It gives
// back a flow's reservation when the tracker removes the flow.
base::Result<std::shared_ptr<Translator>> NewTranslator(std::shared_ptr<platct::Tracker> tracker,
                                                        std::vector<Rule> rules = {});

}  // namespace cv::platnat
