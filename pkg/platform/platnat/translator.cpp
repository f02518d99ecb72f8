#include "pkg/platform/platnat/translator.h"

#include <random>

#include "base/mutex.h"
#include "pkg/platform/platnat/errors.h"
#include "pkg/platform/platnat/rewrite.h"

namespace cv::platnat {
namespace {

using platct::Observation;
using platct::Tuple;
using platpacket::Packet;

bool Translatable(platct::Kind kind) {
  return kind == platct::KindUDP || kind == platct::KindTCP || kind == platct::KindICMPEcho;
}

// The family and fragment checks of every packet that may be translated.
base::Error PacketError(const Packet& packet) {
  if (packet.family != platpacket::kFamilyIPv4 || !packet.src.Is4() || !packet.dst.Is4()) {
    return ErrUnsupportedProtocol;
  }
  if (packet.fragmented) return ErrFragmentedPacket;
  return {};
}

// The protocols that a flow's packets may be translated in.
bool TranslatableProtocol(const Packet& packet) {
  const std::uint8_t protocol = packet.protocol.Number();
  return protocol == 6 || protocol == 17 || (protocol == 1 && packet.has_icmp_id);
}

Tuple WithSource(Tuple tuple, const base::Addr& source, std::uint16_t value) {
  tuple.src = source;
  if (tuple.kind == platct::KindICMPEcho) {
    tuple.icmp_id = value;
  } else {
    tuple.src_port = value;
  }
  return tuple;
}

// The rule match of the last existing flow this thread prepared, with the rule list it was made
// against. A flow's first packet never changes, so neither does its match while the list stays.
struct FlowMatchMemo {
  std::uint64_t rules_serial = 0;  // no list has serial 0
  platct::FlowID flow_id = 0;
  std::uint64_t generation = 0;
  std::optional<base::Addr> source;
};
thread_local FlowMatchMemo flow_match_memo;

std::uint64_t NextRulesSerial() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Where the search of the reserved range starts; spreads allocations, need not be secret.
std::uint32_t RandomStart() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<std::uint32_t>((generator() >> 32) % kReservedPortCount);
}

}  // namespace

base::Error Prepared::RewriteForward(std::span<std::uint8_t> bytes) const {
  if (!rewrite_) return {};
  if (related_) return RewriteRelatedICMPv4Forward(bytes, original_, mapping_.forward);
  return RewriteIPv4Forward(bytes, original_, mapping_.forward);
}

void Prepared::ConfirmForward() const {
  if (rewrite_) translator_->translated_forward_.fetch_add(1, std::memory_order_relaxed);
}

void Prepared::Abort() {
  if (!reserved_ || aborted_) return;
  aborted_ = true;
  translator_->Release(mapping_.forward, original_);
}

base::Result<std::shared_ptr<Translator>> NewTranslator(std::shared_ptr<platct::Tracker> tracker,
                                                        std::vector<Rule> rules) {
  if (!tracker) return ErrInvalidRule;
  std::shared_ptr<Translator> translator(new Translator(tracker));
  CV_RETURN_IF_ERROR(translator->ReplaceRules(std::move(rules)));
  // Listeners are never removed and the tracker may outlive the translator: hold it weakly.
  tracker->AddRemovalListener(
      [weak = std::weak_ptr<Translator>(translator)](const platct::RemovedFlow& flow) {
        if (std::shared_ptr<Translator> self = weak.lock()) self->ReleaseFlow(flow);
      });
  return translator;
}

base::Error Translator::ReplaceRules(std::vector<Rule> rules) {
  for (Rule& rule : rules) {
    rule.source = rule.source.Masked();
    rule.destination = rule.destination.Masked();
    if (!rule.Valid()) return ErrInvalidRule;
  }
  base::MutexLock lock(policy_mu_);
  rules_ = std::move(rules);
  rules_serial_.store(NextRulesSerial(), std::memory_order_release);
  return {};
}

std::vector<Rule> Translator::Rules() const {
  base::ReaderLock lock(policy_mu_);
  return rules_;
}

CounterSnapshot Translator::Counters() const {
  CounterSnapshot counters{
      .translated_forward_packets = translated_forward_.load(std::memory_order_relaxed),
      .translated_reverse_packets = translated_reverse_.load(std::memory_order_relaxed),
      .translated_related_icmp_errors = translated_related_.load(std::memory_order_relaxed),
      .allocation_exhaustion_failures = allocation_exhaustion_.load(std::memory_order_relaxed),
  };
  base::MutexLock lock(allocation_mu_);
  counters.active_allocations = allocated_.size();
  return counters;
}

void Translator::SetManagedAddresses(std::span<const base::Addr> addresses, base::Time now) {
  base::MutexLock lock(policy_mu_);
  const base::Time retire_after = now.Add(tracker_->MaximumTimeout());
  for (auto& [addr, entry] : managed_) {
    if (!entry.active) continue;
    entry.active = false;
    entry.retire_after = retire_after;
  }
  for (const base::Addr& addr : addresses) {
    if (!addr.Is4()) continue;
    ManagedAddress& entry = managed_[addr];
    entry.active = true;
    entry.retire_after = base::Time();
  }
}

void Translator::SweepManagedAddresses(base::Time now) {
  base::MutexLock lock(policy_mu_);
  std::erase_if(managed_, [&](const auto& item) {
    const ManagedAddress& entry = item.second;
    return !entry.active && entry.references == 0 && !(entry.retire_after > now);
  });
}

std::optional<base::Addr> Translator::Match(const Packet& packet) const {
  base::ReaderLock lock(policy_mu_);
  return MatchLocked(packet);
}

std::optional<base::Addr> Translator::MatchLocked(const Packet& packet) const {
  if (packet.family != platpacket::kFamilyIPv4) return std::nullopt;
  for (const Rule& rule : rules_) {
    if (rule.source.Contains(packet.src) && rule.destination.Contains(packet.dst)) {
      return rule.translated_source;
    }
  }
  return std::nullopt;
}

std::optional<base::Addr> Translator::MatchFlow(const Observation& observation) const {
  if (observation.flow_id == 0) return Match(observation.forward_packet());
  FlowMatchMemo& memo = flow_match_memo;
  // A list replaced after this load is one the caller did not wait for: the old match is the
  // answer of a call made just before.
  if (memo.rules_serial == rules_serial_.load(std::memory_order_acquire) &&
      memo.flow_id == observation.flow_id && memo.generation == observation.generation) {
    return memo.source;
  }
  base::ReaderLock lock(policy_mu_);
  memo.source = MatchLocked(observation.forward_packet());
  memo.rules_serial = rules_serial_.load(std::memory_order_relaxed);
  memo.flow_id = observation.flow_id;
  memo.generation = observation.generation;
  return memo.source;
}

bool Translator::IsRuleSourceLocked(const base::Addr& addr) const {
  for (const Rule& rule : rules_) {
    if (rule.translated_source == addr) return true;
  }
  return false;
}

bool Translator::IsActiveManagedAddress(const base::Addr& addr) const {
  base::ReaderLock lock(policy_mu_);
  if (const auto it = managed_.find(addr); it != managed_.end() && it->second.active) return true;
  return IsRuleSourceLocked(addr);
}

bool Translator::IsManagedAddress(const base::Addr& addr, base::Time now) const {
  base::ReaderLock lock(policy_mu_);
  if (const auto it = managed_.find(addr); it != managed_.end()) {
    const ManagedAddress& entry = it->second;
    if (entry.active || entry.references > 0 || now < entry.retire_after) return true;
  }
  return IsRuleSourceLocked(addr);
}

void Translator::AddAddressReference(const base::Addr& addr) {
  base::MutexLock lock(policy_mu_);
  ++managed_[addr].references;
}

void Translator::RemoveAddressReference(const base::Addr& addr) {
  base::MutexLock lock(policy_mu_);
  if (const auto it = managed_.find(addr); it != managed_.end() && it->second.references > 0) {
    --it->second.references;
  }
}

PrepareResult Translator::Prepare(base::Time now, const Packet& packet,
                                  const Observation& observation) {
  // Built in place and returned by name: a Prepared holds three tuples, and copying or moving
  // them costs more than the rest of an established flow's preparation.
  PrepareResult out;
  Prepare(now, packet, observation, out);
  return out;
}

void Translator::Prepare(base::Time now, const Packet& packet, const Observation& observation,
                         PrepareResult& out) {
  out.prepared.reset();
  out.error = {};
  // The flow's first packet decides, not the current one.
  const std::optional<base::Addr> rule_source = MatchFlow(observation);
  out.matched = rule_source.has_value();
  if (!out.matched) {
    // An untranslated established flow that no rule matches leaves as it is, from a managed
    // source or not, when its packet passes the checks below: only a packet that fails one needs
    // the lookup.
    if (observation.status == platct::StatusExisting && !PacketError(packet) &&
        TranslatableProtocol(packet) && !observation.Identity().translated) {
      return;
    }
    if (!IsActiveManagedAddress(observation.forward_packet().src)) return;
  }

  const auto fail = [&out](base::Error error) { out.error = std::move(error); };
  if (base::Error err = PacketError(packet)) {
    fail(std::move(err));
    return;
  }

  const Tuple& forward = observation.forward_tuple();
  const platct::WireMapping& wire = observation.wire_mapping();
  if (observation.status == platct::StatusRelated) {
    // An ICMP error from the local side about a reply it received on the flow. A flow chosen
    // only through its managed source is not translated on this path.
    if (!out.matched || observation.direction != platct::DirectionForward ||
        packet.protocol != platpacket::kProtocolICMP) {
      fail(ErrUnsupportedProtocol);
      return;
    }
    if (wire.forward == forward) return;
    Prepared& prepared = out.prepared.emplace();
    prepared.translator_ = this;
    prepared.original_ = forward;
    prepared.mapping_ = wire;
    prepared.rewrite_ = true;
    prepared.related_ = true;
    return;
  }

  if (!TranslatableProtocol(packet)) {
    fail(ErrUnsupportedProtocol);
    return;
  }

  const base::Addr& source = out.matched ? *rule_source : forward.src;
  if (observation.status == platct::StatusNew) {
    // A flow from a managed address keeps its own port unless a translated flow holds it.
    if (!out.matched && tracker_->WireTupleAvailable(forward, now) &&
        tracker_->WireTupleAvailable(forward.Reverse(), now)) {
      return;
    }
    base::Result<Tuple> translated = Allocate(source, now, forward);
    if (!translated.ok()) {
      fail(translated.error());
      return;
    }
    Prepared& prepared = out.prepared.emplace();
    prepared.translator_ = this;
    prepared.original_ = forward;
    prepared.mapping_ = {*translated, translated->Reverse()};
    prepared.reserved_ = true;
    prepared.rewrite_ = *translated != forward;
    return;
  }

  // An existing flow: its mapping must still be the one the rules give (they may have changed
  // under it).
  if (source != wire.forward.src) {
    fail(ErrNoLiveMapping);
    return;
  }
  if (wire.forward == forward) return;
  Prepared& prepared = out.prepared.emplace();
  prepared.translator_ = this;
  prepared.original_ = forward;
  prepared.mapping_ = wire;
  prepared.rewrite_ = observation.direction == platct::DirectionForward;
}

base::Result<Tuple> Translator::Allocate(const base::Addr& source, base::Time now,
                                         const Tuple& original) {
  if (!Translatable(original.kind)) return ErrUnsupportedProtocol;
  // Most flows keep their own value when it lies in the range and is free.
  const std::uint16_t preferred = original.SourceValue();
  if (IsReservedPort(preferred)) {
    Tuple candidate = WithSource(original, source, preferred);
    if (TryReserve(candidate, original, now)) return candidate;
  }
  const std::uint32_t start = RandomStart();
  for (std::uint32_t i = 0; i < kReservedPortCount; ++i) {
    const auto value =
        static_cast<std::uint16_t>(kReservedPortFirst + (start + i) % kReservedPortCount);
    if (value == preferred) continue;
    Tuple candidate = WithSource(original, source, value);
    if (TryReserve(candidate, original, now)) return candidate;
  }
  allocation_exhaustion_.fetch_add(1, std::memory_order_relaxed);
  return ErrAllocationExhausted;
}

bool Translator::TryReserve(const Tuple& candidate, const Tuple& original, base::Time now) {
  {
    base::MutexLock lock(allocation_mu_);
    if (!allocated_.try_emplace(candidate, original).second) return false;
  }
  AddAddressReference(candidate.src);
  // A flow that the tracker commits after this test is caught by the tracker's own check at
  // commit, and the caller aborts. An expired flow met here is removed, and its removal listener
  // runs while the candidate is reserved.
  if (tracker_->WireTupleAvailable(candidate, now) &&
      tracker_->WireTupleAvailable(candidate.Reverse(), now)) {
    return true;
  }
  Release(candidate, original);
  return false;
}

void Translator::Release(const Tuple& translated, const Tuple& original) {
  {
    base::MutexLock lock(allocation_mu_);
    const auto it = allocated_.find(translated);
    if (it == allocated_.end() || it->second != original) return;
    allocated_.erase(it);
  }
  RemoveAddressReference(translated.src);
}

void Translator::ReleaseFlow(const platct::RemovedFlow& flow) {
  const Tuple& wire = flow.wire_mapping.forward;
  // A reservation that kept the flow's own tuple looks untranslated, and is released too. Only
  // a tuple in the range can have been reserved.
  if (wire.family != platpacket::kFamilyIPv4 || !Translatable(wire.kind) ||
      !IsReservedPort(wire.SourceValue())) {
    return;
  }
  Release(wire, flow.forward_tuple);
}

}  // namespace cv::platnat
