#include "pkg/connectivity/resolved_policy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace cv::connectivity {
namespace {

// The fields a build sets, those that differ between two routes copied from one policy route.
bool SameStatus(const ResolvedPolicyRoute& a, const ResolvedPolicyRoute& b) {
  return a.availability == b.availability && a.blocked_by == b.blocked_by && a.active == b.active &&
         a.next_hop_peer_id == b.next_hop_peer_id && a.intent == b.intent &&
         a.policy_validity == b.policy_validity && a.operational_state == b.operational_state &&
         a.status_reason == b.status_reason &&
         a.suppressed_by_route_ids == b.suppressed_by_route_ids &&
         a.suppression_cause == b.suppression_cause;
}

bool SameStatus(const Target& a, const Target& b) {
  return a.availability == b.availability && a.activation == b.activation &&
         a.status_reason == b.status_reason;
}

constexpr std::uint32_t kUncoded = BuildStatusCodes::kUncoded;
// A code's low bits: its reason's position among the codes' reasons plus one, zero for none.
constexpr int kReasonBits = 4;
constexpr std::uint32_t kReasonMask = (1u << kReasonBits) - 1;
// A route's code's low bits: the reason, then policy validity and operational state (two bits
// each), then the next hop and the three intent flags.
constexpr int kResolutionBits = kReasonBits + 2 + 2 + 1 + 3;

constexpr std::array kAvailabilityWords{
    kConnectivityAvailabilityAvailable, kConnectivityAvailabilityUnavailable,
    kConnectivityAvailabilityBlocked, kConnectivityAvailabilityUnverified};
constexpr std::array kActivationWords{kConnectivityActivationActive, kConnectivityActivationPartial,
                                      kConnectivityActivationInactive};
constexpr std::array kValidityWords{kPolicyValidityValid, kPolicyValidityBlocked,
                                    kPolicyValidityUnverified};
constexpr std::array kOperationalStateWords{kRouteOperationalStateReady,
                                            kRouteOperationalStateInactive,
                                            kRouteOperationalStateWaitingForPeer};

// The position of value among words (two bits), or kUncoded.
template <std::size_t N>
std::uint32_t WordCode(std::string_view value, const std::array<std::string_view, N>& words) {
  static_assert(N <= 4);
  for (std::size_t i = 0; i < N; ++i) {
    if (value == words[i]) return static_cast<std::uint32_t>(i);
  }
  return kUncoded;
}

// Packs two-bit words and flags above the reason's bits; kUncoded once any part is.
class CodePacker {
 public:
  explicit CodePacker(std::uint32_t reason) : code_(reason), shift_(kReasonBits) {
    if (reason == kUncoded) code_ = kUncoded;
  }
  CodePacker& Word(std::uint32_t word) { return Put(word, 2); }
  CodePacker& Flag(bool flag) { return Put(flag ? 1 : 0, 1); }
  std::uint32_t code() const { return code_; }

 private:
  CodePacker& Put(std::uint32_t value, int bits) {
    if (code_ != kUncoded && value != kUncoded) {
      code_ |= value << shift_;
    } else {
      code_ = kUncoded;
    }
    shift_ += bits;
    return *this;
  }

  std::uint32_t code_;
  int shift_;
};

// By reason number of a's codes, the number of the same reason among b's; kUncoded for a
// reason that b's codes do not hold.
std::array<std::uint32_t, 1u << kReasonBits> ReasonNumbers(const BuildStatusCodes& a,
                                                           const BuildStatusCodes& b) {
  std::array<std::uint32_t, 1u << kReasonBits> numbers;
  numbers.fill(kUncoded);
  numbers[0] = 0;
  for (std::size_t i = 0; i < a.reasons().size(); ++i) {
    auto found = std::find(b.reasons().begin(), b.reasons().end(), a.reasons()[i]);
    if (found != b.reasons().end()) {
      numbers[i + 1] = static_cast<std::uint32_t>(found - b.reasons().begin()) + 1;
    }
  }
  return numbers;
}

// The lists equal; for lists copied from one policy (same_origin), by the fields a build sets:
// by the codes of a record where both lists have them, else by the records.
template <class T>
bool EqualLists(const std::vector<T>& a, const std::vector<T>& b, bool same_origin,
                const std::vector<std::uint32_t>& a_codes,
                const std::vector<std::uint32_t>& b_codes,
                const std::array<std::uint32_t, 1u << kReasonBits>& reason_numbers) {
  if (!same_origin) return a == b;
  if (a.size() != b.size()) return false;
  const bool coded = a_codes.size() == a.size() && b_codes.size() == b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (coded && a_codes[i] != kUncoded && b_codes[i] != kUncoded) {
      if ((a_codes[i] & ~kReasonMask) != (b_codes[i] & ~kReasonMask) ||
          reason_numbers[a_codes[i] & kReasonMask] != (b_codes[i] & kReasonMask)) {
        return false;
      }
    } else if (!SameStatus(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

// Everything but the four counters and the peers.
bool EqualWithoutCountersAndPeers(const ResolvedPolicySnapshot& a,
                                  const ResolvedPolicySnapshot& b) {
  const bool same_origin = a.origin.SameAs(b.origin);
  const BuildStatusCodes& a_codes = a.origin.codes();
  const BuildStatusCodes& b_codes = b.origin.codes();
  const auto reason_numbers = ReasonNumbers(a_codes, b_codes);
  return a.local_node_id == b.local_node_id && a.local_address == b.local_address &&
         EqualLists(a.targets, b.targets, same_origin, a_codes.targets(), b_codes.targets(),
                    reason_numbers) &&
         EqualLists(a.routes, b.routes, same_origin, a_codes.routes(), b_codes.routes(),
                    reason_numbers) &&
         a.local_networks == b.local_networks && a.selected_target_ids == b.selected_target_ids &&
         a.diagnostics == b.diagnostics;
}

bool EqualWithoutTelemetry(const ResolvedPeer& a, const ResolvedPeer& b) {
  // Most peers' telemetry is unchanged: those compare without a copy.
  if (a.latency == b.latency && a.throughput == b.throughput) return a == b;
  ResolvedPeer b_with_a_telemetry = b;
  b_with_a_telemetry.latency = a.latency;
  b_with_a_telemetry.throughput = a.throughput;
  return a == b_with_a_telemetry;
}

// CompareContent, calling same_in_full(i) for each pair of peers found the same by comparing
// their records rather than their stamps.
template <class SameInFull>
ResolvedPolicySnapshot::ContentComparison ComparePeersAndRest(const ResolvedPolicySnapshot& a,
                                                              const ResolvedPolicySnapshot& b,
                                                              SameInFull same_in_full) {
  if (a.peers.size() != b.peers.size()) return {};
  bool same_peers = true;
  for (std::size_t i = 0; i < a.peers.size(); ++i) {
    const ResolvedPeer& x = a.peers[i];
    const ResolvedPeer& y = b.peers[i];
    if (x.facts_stamp.Matches(y.facts_stamp) && x.requirement == y.requirement) continue;
    if (x == y) {
      same_in_full(i);
      continue;
    }
    same_peers = false;
    if (!EqualWithoutTelemetry(x, y)) return {};
  }
  if (!EqualWithoutCountersAndPeers(a, b)) return {};
  const bool same_counters = a.manifest_generation == b.manifest_generation &&
                             a.intent_generation == b.intent_generation &&
                             a.peer_facts_generation == b.peer_facts_generation;
  return {same_counters && same_peers, true};
}

template <class T, class Pred>
std::vector<T> CopyIf(const std::vector<T>& items, Pred pred) {
  std::vector<T> out;
  std::copy_if(items.begin(), items.end(), std::back_inserter(out), pred);
  return out;
}

}  // namespace

std::uint32_t BuildStatusCodes::ReasonCode(const std::optional<ConnectivityStatusReason>& reason) {
  if (!reason) return 0;
  auto found = std::find(reasons_.begin(), reasons_.end(), *reason);
  if (found != reasons_.end()) return static_cast<std::uint32_t>(found - reasons_.begin()) + 1;
  if (reasons_.size() == kReasonMask) return kUncoded;
  reasons_.push_back(*reason);
  return static_cast<std::uint32_t>(reasons_.size());
}

void BuildStatusCodes::AddRoute(const ResolvedPolicyRoute& route) {
  // The next hop as one of the route's two nodes: equal for two routes of one policy route.
  const bool hop_is_dst = route.next_hop_peer_id == route.dst_node_id;
  if (!route.suppressed_by_route_ids.empty() || !route.suppression_cause.empty() ||
      (!hop_is_dst && route.next_hop_peer_id != route.src_node_id)) {
    routes_.push_back(kUncoded);
    return;
  }
  AddResolvedRoute(route.availability, !route.blocked_by.empty(), route.active, hop_is_dst,
                   route.intent, route.policy_validity, route.operational_state,
                   route.status_reason);
}

std::uint32_t BuildStatusCodes::AddResolvedRoute(
    std::string_view availability, bool blocked_by_any, bool active, bool hop_is_dst,
    RouteIntent intent, std::string_view policy_validity, std::string_view operational_state,
    const std::optional<ConnectivityStatusReason>& status_reason) {
  // The resolved fields in the low kResolutionBits, then availability and active.
  const std::uint32_t code = blocked_by_any
                                 ? kUncoded
                                 : CodePacker(ReasonCode(status_reason))
                                       .Word(WordCode(policy_validity, kValidityWords))
                                       .Word(WordCode(operational_state, kOperationalStateWords))
                                       .Flag(hop_is_dst)
                                       .Flag(intent.permanent_route)
                                       .Flag(intent.local_selection)
                                       .Flag(intent.remote_request)
                                       .Word(WordCode(availability, kAvailabilityWords))
                                       .Flag(active)
                                       .code();
  routes_.push_back(code);
  return code;
}

bool BuildStatusCodes::SameResolution(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kResolutionMask = (1u << kResolutionBits) - 1;
  return ((a ^ b) & kResolutionMask) == 0;
}

void BuildStatusCodes::AddTarget(const Target& target) {
  targets_.push_back(CodePacker(ReasonCode(target.status_reason))
                         .Word(WordCode(target.availability, kAvailabilityWords))
                         .Word(WordCode(target.activation, kActivationWords))
                         .code());
}

bool PolicyOrigin::Is(const std::shared_ptr<const void>& policy) const {
  return policy != nullptr && !policy_.owner_before(policy) && !policy.owner_before(policy_);
}

bool PolicyOrigin::SameAs(const PolicyOrigin& other) const {
  const std::weak_ptr<const void> none;
  const bool set = policy_.owner_before(none) || none.owner_before(policy_);
  return set && !policy_.owner_before(other.policy_) && !other.policy_.owner_before(policy_);
}

std::uint64_t PeerFactsStamp::New(std::size_t count) {
  // From 1: 0 is no stamp.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(count, std::memory_order_relaxed);
}

PeerRequirement PeerRequirement::Merge(const PeerRequirement& other) const {
  return {permanent_route || other.permanent_route, local_selection || other.local_selection,
          remote_request || other.remote_request};
}

RouteIntent RouteIntent::Merge(const RouteIntent& other) const {
  return {permanent_route || other.permanent_route, local_selection || other.local_selection,
          remote_request || other.remote_request};
}

connectivity::PeerRequirement RouteIntent::PeerRequirement() const {
  return {permanent_route, local_selection, remote_request};
}

bool ResolvedPeer::IsUsable() const {
  return tunnel_configured && address.IsValid() && link_state == kPeerLinkStateUp;
}

bool ResolvedPolicyRoute::IsDesired() const { return DesiredWith(policy_validity, intent); }

bool ResolvedPolicyRoute::DesiredWith(std::string_view policy_validity, const RouteIntent& intent) {
  return policy_validity == kPolicyValidityValid && intent.Any();
}

bool ResolvedPolicyRoute::IsOperational() const {
  return IsDesired() && operational_state == kRouteOperationalStateReady;
}

bool ResolvedPolicySnapshot::EqualContent(const ResolvedPolicySnapshot& other) const {
  return manifest_generation == other.manifest_generation &&
         intent_generation == other.intent_generation &&
         peer_facts_generation == other.peer_facts_generation && peers == other.peers &&
         EqualWithoutCountersAndPeers(*this, other);
}

bool ResolvedPolicySnapshot::EqualNotificationContent(const ResolvedPolicySnapshot& other) const {
  return CompareContent(other).equal_notification_content;
}

ResolvedPolicySnapshot::ContentComparison ResolvedPolicySnapshot::CompareContent(
    const ResolvedPolicySnapshot& other) const {
  return ComparePeersAndRest(*this, other, [](std::size_t) {});
}

ResolvedPolicySnapshot::ContentComparison ResolvedPolicySnapshot::CompareContentSharingStamps(
    ResolvedPolicySnapshot& other) {
  return ComparePeersAndRest(*this, other, [&](std::size_t i) {
    peers[i].facts_stamp.ShareWith(other.peers[i].facts_stamp);
  });
}

std::vector<ResolvedPolicyRoute> ResolvedPolicySnapshot::DesiredRoutes() const {
  return CopyIf(routes, [](const ResolvedPolicyRoute& route) { return route.IsDesired(); });
}

std::vector<ResolvedPolicyRoute> ResolvedPolicySnapshot::OperationalRoutes() const {
  return CopyIf(routes, [](const ResolvedPolicyRoute& route) { return route.IsOperational(); });
}

std::vector<ResolvedLocalNetwork> ResolvedPolicySnapshot::DesiredLocalNetworks() const {
  return CopyIf(local_networks,
                [](const ResolvedLocalNetwork& network) { return network.IsDesired(); });
}

std::vector<ResolvedPeer> ResolvedPolicySnapshot::DesiredPeers() const {
  return CopyIf(peers, [](const ResolvedPeer& peer) { return peer.requirement.Any(); });
}

std::optional<ResolvedPeer> ResolvedPolicySnapshot::PeerByID(std::string_view node_id) const {
  auto it = std::find_if(peers.begin(), peers.end(),
                         [&](const ResolvedPeer& peer) { return peer.node_id == node_id; });
  if (it == peers.end()) return std::nullopt;
  return *it;
}

std::vector<Target> ResolvedPolicySnapshot::SelectedTargets() const {
  std::unordered_set<std::string_view> selected(selected_target_ids.begin(),
                                                selected_target_ids.end());
  return CopyIf(targets, [&](const Target& target) { return selected.contains(target.id); });
}

bool ResolvedPolicySnapshot::IsSourceSide(const PolicyRoute& route) const {
  return !local_node_id.empty() && local_node_id == route.src_node_id;
}

bool ResolvedPolicySnapshot::IsDestinationSide(const PolicyRoute& route) const {
  return !local_node_id.empty() && local_node_id == route.dst_node_id;
}

connectivity::RouteDirection ResolvedPolicySnapshot::RouteDirection(
    const PolicyRoute& route) const {
  bool source = IsSourceSide(route);
  bool destination = IsDestinationSide(route);
  std::string_view direction = kRouteDirectionUnknown;
  if (source && destination) {
    direction = kRouteDirectionLocal;
  } else if (source) {
    direction = kRouteDirectionOutbound;
  } else if (destination) {
    direction = kRouteDirectionInbound;
  }
  return connectivity::RouteDirection(direction);
}

}  // namespace cv::connectivity
