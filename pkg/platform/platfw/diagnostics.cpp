#include "pkg/platform/platfw/diagnostics.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "base/json.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/flow_rules.h"
#include "pkg/platform/platfw/policy.h"

namespace cv::platfw {
namespace {

FlowTrafficSnapshot TrafficOf(std::uint64_t forward_packets, std::uint64_t forward_bytes,
                              std::uint64_t reverse_packets, std::uint64_t reverse_bytes) {
  return FlowTrafficSnapshot{
      .forward_packets = forward_packets,
      .forward_bytes = forward_bytes,
      .reverse_packets = reverse_packets,
      .reverse_bytes = reverse_bytes,
      .total_packets = forward_packets + reverse_packets,
      .total_bytes = forward_bytes + reverse_bytes,
  };
}

// The counters are read without locks and may move meanwhile.
FlowTrafficSnapshot TrafficOf(const RuleTrafficCounter& counter) {
  return TrafficOf(counter.forward_packets.load(std::memory_order_relaxed),
                   counter.forward_bytes.load(std::memory_order_relaxed),
                   counter.reverse_packets.load(std::memory_order_relaxed),
                   counter.reverse_bytes.load(std::memory_order_relaxed));
}

RuleSnapshot SnapshotOfRule(const Rule& rule, const RuleTrafficCounter& traffic) {
  RuleSnapshot snapshot{
      .kind = rule.deny ? "deny" : "allow",
      .family = std::string(rule.family.String()),
      .source = rule.src.String(),
      .destination = rule.dst.String(),
      .traffic = TrafficOf(traffic),
  };
  if (rule.service) {
    snapshot.service = ServiceSnapshot{
        .protocol = rule.service->protocol.String(),
        .port = rule.service->port,
        .src_port = rule.service->src_port,
    };
  }
  for (const PolicyRef& ref : rule.policy_refs) {
    snapshot.policy_refs.push_back(PolicyRefSnapshot{.index = ref.index, .summary = ref.summary});
  }
  return snapshot;
}

FlowTupleSnapshot SnapshotOfTuple(const platct::Tuple& tuple) {
  return FlowTupleSnapshot{
      .family = std::string(tuple.family.String()),
      .protocol = tuple.protocol.String(),
      .source = tuple.src.String(),
      .destination = tuple.dst.String(),
      .source_port = tuple.src_port,
      .dest_port = tuple.dst_port,
      .icmp_id = tuple.icmp_id,
  };
}

std::string KindText(platct::Kind kind) {
  switch (kind) {
    case platct::KindUDP:
    case platct::KindICMPEcho:
    case platct::KindNumeric:
    case platct::KindTCP:
      return std::string(platct::String(kind));
  }
  return "unknown";
}

FlowSnapshot SnapshotOfFlow(const platct::FlowSnapshot& flow) {
  const FlowTupleSnapshot forward = SnapshotOfTuple(flow.forward_tuple);
  FlowSnapshot snapshot{
      .kind = KindText(flow.kind),
      .family = forward.family,
      .protocol = forward.protocol,
      .source = forward.source,
      .destination = forward.destination,
      .source_port = forward.source_port,
      .dest_port = forward.dest_port,
      .icmp_id = forward.icmp_id,
      .tcp_state = flow.tcp_state,
      .expires_at = flow.expires_at,
      .traffic = TrafficOf(flow.traffic.forward_packets, flow.traffic.forward_bytes,
                           flow.traffic.reverse_packets, flow.traffic.reverse_bytes),
  };
  if (flow.wire_mapping.forward != flow.forward_tuple) {
    snapshot.wire = SnapshotOfTuple(flow.wire_mapping.forward);
  }
  return snapshot;
}

bool FlowOrder(const FlowSnapshot& a, const FlowSnapshot& b) {
  return std::tie(a.kind, a.family, a.protocol, a.source, a.destination, a.source_port, a.dest_port,
                  a.icmp_id) < std::tie(b.kind, b.family, b.protocol, b.source, b.destination,
                                        b.source_port, b.dest_port, b.icmp_id);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FlowTrafficSnapshot& traffic) {
  j = base::Json{
      {"forwardPackets", traffic.forward_packets}, {"forwardBytes", traffic.forward_bytes},
      {"reversePackets", traffic.reverse_packets}, {"reverseBytes", traffic.reverse_bytes},
      {"totalPackets", traffic.total_packets},     {"totalBytes", traffic.total_bytes},
  };
}

void to_json(nlohmann::ordered_json& j, const ServiceSnapshot& service) {
  j = base::Json::object();
  j["protocol"] = service.protocol;
  base::SetIfNotEmpty(j, "port", service.port);
  base::SetIfNotEmpty(j, "srcPort", service.src_port);
}

void to_json(nlohmann::ordered_json& j, const PolicyRefSnapshot& ref) {
  j = base::Json::object();
  j["index"] = ref.index;
  base::SetIfNotEmpty(j, "summary", ref.summary);
}

void to_json(nlohmann::ordered_json& j, const RuleSnapshot& rule) {
  j = base::Json::object();
  j["kind"] = rule.kind;
  j["family"] = rule.family;
  j["source"] = rule.source;
  j["destination"] = rule.destination;
  if (rule.service) j["service"] = *rule.service;
  if (!rule.policy_refs.empty()) j["policyRefs"] = rule.policy_refs;
  j["traffic"] = rule.traffic;
  base::SetIfNotEmpty(j, "error", rule.error);
}

void to_json(nlohmann::ordered_json& j, const FlowTupleSnapshot& tuple) {
  j = base::Json::object();
  j["family"] = tuple.family;
  j["protocol"] = tuple.protocol;
  j["source"] = tuple.source;
  j["destination"] = tuple.destination;
  base::SetIfNotEmpty(j, "sourcePort", tuple.source_port);
  base::SetIfNotEmpty(j, "destPort", tuple.dest_port);
  base::SetIfNotEmpty(j, "icmpId", tuple.icmp_id);
}

void to_json(nlohmann::ordered_json& j, const FlowSnapshot& flow) {
  j = base::Json::object();
  j["kind"] = flow.kind;
  j["family"] = flow.family;
  j["protocol"] = flow.protocol;
  j["source"] = flow.source;
  j["destination"] = flow.destination;
  base::SetIfNotEmpty(j, "sourcePort", flow.source_port);
  base::SetIfNotEmpty(j, "destPort", flow.dest_port);
  base::SetIfNotEmpty(j, "icmpId", flow.icmp_id);
  if (flow.wire) j["wire"] = *flow.wire;
  base::SetIfNotEmpty(j, "tcpState", flow.tcp_state);
  j["expiresAt"] = flow.expires_at;
  // Position 0 is a rule too: the index is written whenever the flow has a rule.
  if (flow.rule_index) j["ruleIndex"] = *flow.rule_index;
  if (flow.rule) j["rule"] = *flow.rule;
  j["traffic"] = flow.traffic;
}

std::vector<RuleSnapshot> Engine::RuleSnapshots() {
  std::shared_lock lock(policy_mu_);
  const FirewallPolicy& policy = *policy_;
  std::vector<RuleSnapshot> snapshots;
  snapshots.reserve(policy.rules.size());
  for (std::size_t i = 0; i < policy.rules.size(); ++i) {
    snapshots.push_back(SnapshotOfRule(policy.rules[i], policy.traffic[i]));
  }
  return snapshots;
}

std::vector<FlowSnapshot> Engine::FlowSnapshots(base::Time now) {
  std::shared_lock lock(policy_mu_);
  const FirewallPolicy& policy = *policy_;
  std::vector<FlowSnapshot> snapshots;
  for (const platct::FlowSnapshot& flow : tracker_->Snapshot(now)) {
    FlowSnapshot snapshot = SnapshotOfFlow(flow);
    const std::optional<std::size_t> position = flow_rules_->Find(flow.id);
    if (position && *position < policy.matcher.size()) {
      const std::size_t given = policy.matcher.GivenIndex(*position);
      snapshot.rule_index = static_cast<int>(given);
      snapshot.rule = SnapshotOfRule(policy.rules[given], policy.traffic[given]);
    }
    snapshots.push_back(std::move(snapshot));
  }
  std::sort(snapshots.begin(), snapshots.end(), FlowOrder);
  return snapshots;
}

}  // namespace cv::platfw
