#include "pkg/platform/platfw/engine.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platfw/decision_log.h"
#include "pkg/platform/platfw/flow_rules.h"
#include "pkg/platform/platfw/mss_clamp.h"
#include "pkg/platform/platfw/policy.h"

namespace cv::platfw {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxAttempts = 8;

base::Duration OrDefault(base::Duration value, base::Duration fallback) {
  return value > base::Duration::zero() ? value : fallback;
}

platct::FlowTimeouts TrackerTimeouts(const FlowTimeouts& timeouts) {
  return platct::FlowTimeouts{
      .tcp_handshake = timeouts.tcp_handshake,
      .tcp_established = timeouts.tcp_established,
      .tcp_closing = timeouts.tcp_closing,
      .tcp_closed = timeouts.tcp_closed,
      .udp = timeouts.udp,
      .icmp_echo = timeouts.icmp_echo,
      .numeric = timeouts.numeric,
  };
}

bool IsConflict(const base::Error& err) { return base::Is(err, platct::ErrTransactionConflict); }

bool IsICMP(const platpacket::Packet& packet) {
  return packet.protocol == platpacket::kProtocolICMP ||
         packet.protocol == platpacket::kProtocolICMPv6;
}

std::uint64_t CountedLength(std::int64_t length) {
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

void Add(std::atomic<std::uint64_t>& counter, std::uint64_t value = 1) {
  counter.fetch_add(value, std::memory_order_relaxed);
}

// The rule position of the last established flow this thread looked up, with the policy it was
// looked up under. While one policy is installed a live flow keeps its position (only a new
// policy gives the surviving flows new ones), and a tracker never reuses a flow id, so a packet
// of the same flow under the same policy finds the same position.
struct EstablishedRuleMemo {
  std::uint64_t policy_serial = 0;  // no policy has serial 0
  platct::FlowID flow_id = 0;
  std::size_t position = 0;
};
thread_local EstablishedRuleMemo established_rule_memo;

}  // namespace

FlowTimeouts DefaultFlowTimeouts() {
  return FlowTimeouts{
      .tcp_handshake = 30s,
      .tcp_established = 1h,
      .tcp_closing = 2min,
      .tcp_closed = 10s,
      .udp = 60s,
      .icmp_echo = 30s,
      .numeric = 30s,
  };
}

FlowTimeouts FlowTimeouts::Normalized() const {
  const FlowTimeouts defaults = DefaultFlowTimeouts();
  return FlowTimeouts{
      .tcp_handshake = OrDefault(tcp_handshake, defaults.tcp_handshake),
      .tcp_established = OrDefault(tcp_established, defaults.tcp_established),
      .tcp_closing = OrDefault(tcp_closing, defaults.tcp_closing),
      .tcp_closed = OrDefault(tcp_closed, defaults.tcp_closed),
      .udp = OrDefault(udp, defaults.udp),
      .icmp_echo = OrDefault(icmp_echo, defaults.icmp_echo),
      .numeric = OrDefault(numeric, defaults.numeric),
  };
}

EngineOption WithTracker(std::shared_ptr<platct::Tracker> tracker) {
  return [tracker = std::move(tracker)](EngineOptions& options) { options.tracker = tracker; };
}

EngineOption WithLog(logging::Logger log) {
  return [log = std::move(log)](EngineOptions& options) { options.log = log; };
}

EngineOption WithFlowTimeouts(const FlowTimeouts& timeouts) {
  return [timeouts](EngineOptions& options) { options.timeouts = timeouts; };
}

EngineOption WithMaxFlows(std::size_t max_flows) {
  return [max_flows](EngineOptions& options) { options.max_flows = max_flows; };
}

EngineOption WithTunnelMTU(int tunnel_mtu) {
  return [tunnel_mtu](EngineOptions& options) { options.tunnel_mtu = tunnel_mtu; };
}

std::shared_ptr<Engine> NewEngine(const std::vector<EngineOption>& options) {
  EngineOptions resolved;
  for (const EngineOption& option : options) {
    if (option) option(resolved);
  }
  resolved.timeouts = resolved.timeouts.Normalized();
  if (!resolved.tracker) {
    resolved.tracker = platct::NewTracker(TrackerTimeouts(resolved.timeouts), resolved.max_flows);
  }
  return std::shared_ptr<Engine>(new Engine(resolved));
}

Engine::Engine(const EngineOptions& options)
    : tunnel_mtu_(options.tunnel_mtu),
      log_(options.log),
      tracker_(options.tracker),
      flow_rules_(std::make_shared<FlowRuleMap>()),
      policy_(std::make_shared<const FirewallPolicy>(std::vector<Rule>{})) {
  // The tracker calls listeners outside its locks; a shared tracker may outlive the engine.
  tracker_->AddRemovalListener(
      [flow_rules = std::weak_ptr<FlowRuleMap>(flow_rules_)](const platct::RemovedFlow& flow) {
        if (const std::shared_ptr<FlowRuleMap> rules = flow_rules.lock()) rules->Erase(flow.id);
      });
}

Engine::~Engine() = default;

Engine::Verdict Engine::DropWith(DecisionReason reason) {
  if (reason == kReasonMalformed) {
    Add(counters_.dropped_malformed_packets);
  } else if (reason == kReasonValidationError) {
    Add(counters_.dropped_validation_error_packets);
  } else if (reason == kReasonUnsupportedProtocol) {
    Add(counters_.dropped_unsupported_protocol_packets);
  } else {
    Add(counters_.dropped_default_deny_packets);
    reason = kReasonDefaultDeny;
  }
  return Verdict{.allow = false, .reason = reason};
}

Engine::Verdict Engine::Authorize(const FirewallPolicy& policy,
                                  const platct::Observation& observation,
                                  const platpacket::Packet& packet) {
  if (observation.status == platct::StatusNew) {
    const std::optional<std::size_t> position = policy.matcher.FirstMatchingRule(packet);
    if (position && !policy.matcher.rule(*position).deny) {
      return Verdict{.allow = true, .reason = kReasonNewFlowAllow, .position = position};
    }
    // A deny rule counts the packet, not its bytes.
    if (position) Add(policy.TrafficOf(*position).forward_packets);
  } else {
    const std::optional<std::size_t> position = EstablishedRulePosition(policy, observation);
    if (position && *position < policy.matcher.size()) {
      return Verdict{.allow = true, .reason = kReasonEstablishedAllow, .position = position};
    }
  }
  Add(counters_.dropped_default_deny_packets);
  return Verdict{};
}

std::optional<std::size_t> Engine::EstablishedRulePosition(const FirewallPolicy& policy,
                                                           const platct::Observation& observation) {
  EstablishedRuleMemo& memo = established_rule_memo;
  if (memo.policy_serial == policy.serial && memo.flow_id == observation.flow_id) {
    return memo.position;
  }
  const std::optional<std::size_t> position = flow_rules_->Find(observation.flow_id);
  if (position) memo = {policy.serial, observation.flow_id, *position};
  return position;
}

Engine::Outcome Engine::ProcessLocked(const FirewallPolicy& policy,
                                      platct::Transaction& transaction, std::int64_t length,
                                      const PacketPreparer& preparer,
                                      const platpacket::Packet& packet) {
  const Verdict verdict = Authorize(policy, transaction.Observation(), packet);
  if (!verdict.allow) {
    transaction.Abort();
    return Outcome{verdict, {}};
  }
  // Default-initialised: value-initialising it would clear the whole object on every packet.
  TransactionPreparation preparation;
  if (preparer) {
    if (base::Error err = preparer(transaction.Observation(), preparation)) {
      transaction.Abort();
      return Outcome{verdict, err};
    }
  }
  if (preparation.apply) {
    if (base::Error err = preparation.apply()) {
      if (preparation.abort) preparation.abort();
      transaction.Abort();
      return Outcome{verdict, err};
    }
  }

  const bool new_flow = transaction.Observation().status == platct::StatusNew;
  std::unique_lock<std::recursive_mutex> rules_lock;
  if (new_flow) rules_lock = flow_rules_->Lock();
  if (base::Error err = transaction.CommitInPlace(length, preparation.wire_mapping)) {
    if (rules_lock) rules_lock.unlock();
    if (preparation.abort) preparation.abort();
    return Outcome{verdict, err};
  }
  const platct::Observation& committed = transaction.Observation();
  if (new_flow) {
    flow_rules_->InsertLocked(committed.flow_id, *verdict.position);
    rules_lock.unlock();
  }
  if (preparation.commit) preparation.commit();

  const bool reply = committed.direction == platct::DirectionReply;
  Add(new_flow ? counters_.allowed_new_flow_packets
               : counters_.allowed_established_related_packets[reply ? 1 : 0].value);
  if (committed.tcp_closed) Add(counters_.tcp_closed_flows);
  RuleTrafficCounter& traffic = policy.TrafficOf(*verdict.position);
  if (reply) {
    Add(traffic.reverse_packets);
    Add(traffic.reverse_bytes, CountedLength(length));
  } else {
    Add(traffic.forward_packets);
    Add(traffic.forward_bytes, CountedLength(length));
  }
  return Outcome{verdict, {}};
}

TransactionDecision Engine::ProcessTransaction(platct::Transaction* transaction,
                                               std::int64_t length, const PacketPreparer& preparer,
                                               const platpacket::Packet& packet, bool share_rule) {
  if (transaction == nullptr || transaction->Observation().status == platct::Status{}) {
    return TransactionDecision{Decision{}, platct::ErrInvalidTrackingState};
  }
  std::shared_lock lock(policy_mu_);
  const Outcome outcome = ProcessLocked(*policy_, *transaction, length, preparer, packet);
  TransactionDecision result{Decision{.action = outcome.verdict.allow ? kActionAllow : kActionDrop,
                                      .reason = outcome.verdict.reason},
                             outcome.error};
  if (share_rule && outcome.verdict.position) {
    // Shares the installed policy, whose rules never change.
    result.decision.rule =
        std::shared_ptr<const Rule>(policy_, &policy_->matcher.rule(*outcome.verdict.position));
  }
  return result;
}

Engine::Verdict Engine::DecideTracked(const FirewallPolicy& policy,
                                      const platpacket::Packet& packet, std::int64_t length,
                                      base::Time now) {
  base::Error failure;
  for (int attempt = 1;; ++attempt) {
    base::Result<platct::Transaction> transaction = tracker_->Begin(packet, now);
    if (transaction.ok()) {
      const Outcome outcome = ProcessLocked(policy, *transaction, length, nullptr, packet);
      if (!outcome.error) return outcome.verdict;
      failure = outcome.error;
    } else {
      failure = transaction.error();
    }
    if (!IsConflict(failure) || attempt == kMaxAttempts) break;
    std::this_thread::yield();
  }
  const bool unsupported =
      base::Is(failure, platct::ErrUnsupportedTrackingProtocol) && !IsICMP(packet);
  return DropWith(unsupported ? kReasonUnsupportedProtocol : kReasonDefaultDeny);
}

Decision Engine::DecideParsed(plattun::Direction direction, std::size_t length,
                              const base::Result<platpacket::Packet>& parsed, base::Time now,
                              bool copy_rule) {
  if (!parsed.ok()) {
    const bool unsupported = base::Is(parsed.error(), platpacket::ErrUnsupportedAddressFamily) ||
                             base::Is(parsed.error(), platpacket::ErrUnsupportedIPv6ExtensionChain);
    const Verdict verdict = DropWith(unsupported ? kReasonUnsupportedProtocol : kReasonMalformed);
    LogPacketDecision(log_, direction, length, nullptr, false, verdict.reason, nullptr);
    return Decision{.action = kActionDrop, .reason = verdict.reason};
  }
  std::shared_lock lock(policy_mu_);
  const FirewallPolicy& policy = *policy_;
  const Verdict verdict = DecideTracked(policy, *parsed, static_cast<std::int64_t>(length), now);
  const Rule* rule = verdict.position ? &policy.matcher.rule(*verdict.position) : nullptr;
  // Logged under the lock so that the rule stays installed while the row is formatted.
  LogPacketDecision(log_, direction, length, &*parsed, verdict.allow, verdict.reason, rule);
  Decision decision{.action = verdict.allow ? kActionAllow : kActionDrop, .reason = verdict.reason};
  if (copy_rule && rule != nullptr) decision.rule = std::make_shared<const Rule>(*rule);
  return decision;
}

Decision Engine::Decide(plattun::Direction direction, std::span<const std::uint8_t> raw,
                        base::Time now) {
  return DecideParsed(direction, raw.size(), platpacket::ParsePacket(raw), now,
                      /*copy_rule=*/true);
}

plattun::Disposition Engine::ProcessTunnelPacket(plattun::PacketContext& context) {
  const base::Result<platpacket::Packet>& parsed = context.ParsedPacket();
  const Decision decision = DecideParsed(context.Direction(), context.RawPacket().size(), parsed,
                                         context.Now(), /*copy_rule=*/false);
  if (decision.action != kActionAllow) return plattun::DispositionDrop;
  if (context.Direction() == plattun::kDirectionOutbound && parsed.ok() && tunnel_mtu_ > 0 &&
      ClampTCPMSS(tunnel_mtu_, context.RawPacket(), *parsed)) {
    context.InvalidateParsedPacket();
  }
  return plattun::DispositionContinue;
}

void Engine::ReplaceRules(const std::vector<Rule>& rules) {
  auto policy = std::make_shared<const FirewallPolicy>(rules);
  std::unique_lock lock(policy_mu_);
  // The test runs under the tracker's id lock: it only reads the new policy and records.
  flow_rules_->BeginRebuild();
  const std::vector<platct::RemovedFlow> removed =
      tracker_->RemoveIf([&](const platct::FlowSnapshot& flow) {
        const std::optional<std::size_t> position =
            policy->matcher.FirstMatchingRule(flow.forward_packet);
        if (!position || policy->matcher.rule(*position).deny) return true;
        flow_rules_->RecordRebuilt(flow.id, *position);
        return false;
      });
  flow_rules_->FinishRebuild();
  Add(counters_.policy_update_removed_flows, removed.size());
  policy_ = std::move(policy);
}

void Engine::Flush() {
  std::unique_lock lock(policy_mu_);
  tracker_->Flush();
  flow_rules_->Clear();
}

platfw::Counters Engine::Counters() const {
  const auto read = [](const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  return platfw::Counters{
      .allowed_new_flow_packets = read(counters_.allowed_new_flow_packets),
      .allowed_established_related_packets =
          read(counters_.allowed_established_related_packets[0].value) +
          read(counters_.allowed_established_related_packets[1].value),
      .dropped_default_deny_packets = read(counters_.dropped_default_deny_packets),
      .dropped_malformed_packets = read(counters_.dropped_malformed_packets),
      .dropped_unsupported_protocol_packets = read(counters_.dropped_unsupported_protocol_packets),
      .dropped_validation_error_packets = read(counters_.dropped_validation_error_packets),
      .policy_update_removed_flows = read(counters_.policy_update_removed_flows),
      .tcp_closed_flows = read(counters_.tcp_closed_flows),
  };
}

}  // namespace cv::platfw
