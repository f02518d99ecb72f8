// The firewall engine: the stateful packet filter of the tunnel, with default deny. A packet that
// opens a flow passes only when the first matching rule of the installed list allows it; a
// packet of an established flow, or an ICMP error about one, passes while the rule that admitted
// its flow is still in force. Flows are tracked by a connection tracker that the engine makes or
// shares with the caller's source NAT.
//
// Any thread may call any operation. Every decision holds the policy lock for reading for its
// whole length (preparer and commit included); ReplaceRules and Flush take it for writing, so a
// decision sees either the old rules and flow-rule map or the new ones. Lock order: the policy
// lock, the flow-rule map, then the tracker's locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platfw/diagnostics.h"
#include "pkg/platform/platfw/rule.h"
#include "pkg/platform/platfw/writer_preferring_mutex.h"
#include "pkg/platform/plattun/participants.h"

namespace cv::platfw {

// The engine's flow timeouts, field for field those of the tracker; a value that is 0 or
// negative stands for its default.
struct FlowTimeouts {
  base::Duration tcp_handshake{};    // 30 s
  base::Duration tcp_established{};  // 1 h
  base::Duration tcp_closing{};      // 2 min
  base::Duration tcp_closed{};       // 10 s
  base::Duration udp{};              // 60 s
  base::Duration icmp_echo{};        // 30 s
  base::Duration numeric{};          // 30 s

  // Every value that is 0 or negative replaced by its default.
  FlowTimeouts Normalized() const;
};

FlowTimeouts DefaultFlowTimeouts();

struct EngineOptions {
  FlowTimeouts timeouts = DefaultFlowTimeouts();     // for a tracker the engine makes itself
  std::size_t max_flows = platct::kDefaultMaxFlows;  // likewise
  int tunnel_mtu = 0;   // ProcessTunnelPacket clamps TCP MSS to it; 0 disables the clamp
  logging::Logger log;  // the decision log; writes nothing by default
  std::shared_ptr<platct::Tracker> tracker;  // none: the engine makes one
};

using EngineOption = std::function<void(EngineOptions&)>;

// The engine uses this tracker (the firewall component shares one with its source NAT).
EngineOption WithTracker(std::shared_ptr<platct::Tracker> tracker);
EngineOption WithLog(logging::Logger log);
EngineOption WithFlowTimeouts(const FlowTimeouts& timeouts);
EngineOption WithMaxFlows(std::size_t max_flows);
EngineOption WithTunnelMTU(int tunnel_mtu);

struct Counters {
  std::uint64_t allowed_new_flow_packets = 0;  // passed and created their flow
  std::uint64_t allowed_established_related_packets = 0;
  std::uint64_t dropped_default_deny_packets = 0;
  std::uint64_t dropped_malformed_packets = 0;
  std::uint64_t dropped_unsupported_protocol_packets = 0;
  std::uint64_t dropped_validation_error_packets = 0;
  std::uint64_t policy_update_removed_flows = 0;  // flows a new rule list no longer admits
  std::uint64_t tcp_closed_flows = 0;  // passed packets whose commit left their TCP flow closed

  friend bool operator==(const Counters&, const Counters&) = default;
};

using DecisionAction = std::string_view;
inline constexpr DecisionAction kActionAllow = "allow";
inline constexpr DecisionAction kActionDrop = "drop";

using DecisionReason = std::string_view;
inline constexpr DecisionReason kReasonNewFlowAllow = "new-flow-allow";
inline constexpr DecisionReason kReasonEstablishedAllow = "established-allow";
// No rule admits the packet, its first matching rule denies it, its flow is not admitted, or
// tracking failed.
inline constexpr DecisionReason kReasonDefaultDeny = "default-deny";
inline constexpr DecisionReason kReasonMalformed = "malformed";
// An unsupported address family, IPv6 extension chain or transport protocol.
inline constexpr DecisionReason kReasonUnsupportedProtocol = "unsupported-protocol";
inline constexpr DecisionReason kReasonValidationError = "validation-error";

struct Decision {
  DecisionAction action = kActionDrop;
  DecisionReason reason = kReasonDefaultDeny;
  std::shared_ptr<const Rule> rule{};  // the rule that decided, if any
};

// What a caller's packet preparer (source NAT) returns; every part may be empty.
struct TransactionPreparation {
  std::optional<platct::WireMapping> wire_mapping;  // the translated tuples to store
  std::function<base::Error()> apply;               // performs the rewrite
  std::function<void()> commit;  // confirms the preparation once the flow is stored
  std::function<void()> abort;   // undoes an applied preparation
};

// Fills the preparation, which the engine default-constructs; an error refuses the packet (and
// what was filled is ignored).
using PacketPreparer =
    std::function<base::Error(const platct::Observation&, TransactionPreparation&)>;

// A decision with the error that came with it; the packet passes only when the action is allow
// and there is no error.
struct TransactionDecision {
  Decision decision;
  base::Error error;
};

struct FirewallPolicy;
class FlowRuleMap;

class Engine final : public plattun::Processor {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  // Decides a packet inside a transaction that the caller began on Tracker() for it, running the
  // preparer (may be empty) on an allowed packet before the commit. The transaction is always
  // closed on return. Errors: ErrInvalidTrackingState without a transaction (nothing counted),
  // the preparer's, apply's or the commit's; a conflict (is ErrTransactionConflict) means the
  // caller may begin again. The caller must begin the transaction where ReplaceRules and Flush
  // cannot run (the firewall processor's applied-rules lock), since they wait for the flow's
  // lease while holding the policy lock. Logs nothing. Without share_rule the decision names no
  // rule, which spares a caller that reads only the action a reference to the installed policy.
  TransactionDecision ProcessTransaction(platct::Transaction* transaction, std::int64_t length,
                                         const PacketPreparer& preparer,
                                         const platpacket::Packet& packet, bool share_rule = true);

  // Decides a raw packet inside transactions of the engine's own; the rule is a copy.
  Decision Decide(plattun::Direction direction, std::span<const std::uint8_t> raw, base::Time now);

  // The engine as a tunnel processor: drops what it does not allow and clamps the TCP MSS of
  // allowed outbound packets to the tunnel MTU.
  plattun::Disposition ProcessTunnelPacket(plattun::PacketContext& context) override;

  // Installs a new rule list and removes every tracked flow that it no longer admits; the
  // surviving flows pass under the rule that now first matches their opening packet.
  void ReplaceRules(const std::vector<Rule>& rules);
  // Forgets every tracked flow.
  void Flush();

  platfw::Counters Counters() const;
  const std::shared_ptr<platct::Tracker>& Tracker() const { return tracker_; }

  // Every rule of the installed list (valid or not), in the order given, with its traffic.
  std::vector<RuleSnapshot> RuleSnapshots();
  // Every live flow with its admitting rule, sorted by kind, family, protocol, addresses, ports
  // and echo identifier.
  std::vector<FlowSnapshot> FlowSnapshots(base::Time now);

 private:
  friend std::shared_ptr<Engine> NewEngine(const std::vector<EngineOption>& options);

  struct alignas(64) PacketCounter {
    std::atomic<std::uint64_t> value{0};
  };
  struct CounterStore {
    // By the packet's direction within its flow, summed on read: the two directions usually pass
    // on different threads, so each gets a cache line of its own.
    std::array<PacketCounter, 2> allowed_established_related_packets{};
    alignas(64) std::atomic<std::uint64_t> allowed_new_flow_packets{0};
    std::atomic<std::uint64_t> dropped_default_deny_packets{0};
    std::atomic<std::uint64_t> dropped_malformed_packets{0};
    std::atomic<std::uint64_t> dropped_unsupported_protocol_packets{0};
    std::atomic<std::uint64_t> dropped_validation_error_packets{0};
    std::atomic<std::uint64_t> policy_update_removed_flows{0};
    std::atomic<std::uint64_t> tcp_closed_flows{0};
  };

  // A decision before it is turned into a Decision: position is the deciding rule's matcher
  // position in the policy it was made under.
  struct Verdict {
    bool allow = false;
    DecisionReason reason = kReasonDefaultDeny;
    std::optional<std::size_t> position{};
  };
  struct Outcome {
    Verdict verdict;
    base::Error error;
  };

  explicit Engine(const EngineOptions& options);

  // The parts below run with the policy lock held for reading.
  Verdict Authorize(const FirewallPolicy& policy, const platct::Observation& observation,
                    const platpacket::Packet& packet);
  // The flow-rule map's position for an existing flow's observation.
  std::optional<std::size_t> EstablishedRulePosition(const FirewallPolicy& policy,
                                                     const platct::Observation& observation);
  Outcome ProcessLocked(const FirewallPolicy& policy, platct::Transaction& transaction,
                        std::int64_t length, const PacketPreparer& preparer,
                        const platpacket::Packet& packet);
  Verdict DecideTracked(const FirewallPolicy& policy, const platpacket::Packet& packet,
                        std::int64_t length, base::Time now);

  // The engine's own decision, logged; the rule is copied only when asked for.
  Decision DecideParsed(plattun::Direction direction, std::size_t length,
                        const base::Result<platpacket::Packet>& parsed, base::Time now,
                        bool copy_rule);
  // Counts the drop under its reason's counter; unknown reasons become default-deny.
  Verdict DropWith(DecisionReason reason);

  const int tunnel_mtu_;
  const logging::Logger log_;
  const std::shared_ptr<platct::Tracker> tracker_;
  const std::shared_ptr<FlowRuleMap> flow_rules_;

  WriterPreferringMutex policy_mu_;
  std::shared_ptr<const FirewallPolicy> policy_;  // guarded by policy_mu_

  CounterStore counters_;
};

// Missing (empty) options are skipped. A new engine admits nothing until ReplaceRules.
std::shared_ptr<Engine> NewEngine(const std::vector<EngineOption>& options = {});

}  // namespace cv::platfw
