#include "pkg/platform/platfw/diagnostics.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "base/json_fields.h"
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

template <class V>
void Fields(V& v, base::RecordOf<FlowTrafficSnapshot> auto& r) {
  v.Field("forwardPackets", r.forward_packets);
  v.Field("forwardBytes", r.forward_bytes);
  v.Field("reversePackets", r.reverse_packets);
  v.Field("reverseBytes", r.reverse_bytes);
  v.Field("totalPackets", r.total_packets);
  v.Field("totalBytes", r.total_bytes);
}

template <class V>
void Fields(V& v, base::RecordOf<ServiceSnapshot> auto& r) {
  v.Field("protocol", r.protocol);
  v.OmitEmpty("port", r.port);
  v.OmitEmpty("srcPort", r.src_port);
}

template <class V>
void Fields(V& v, base::RecordOf<PolicyRefSnapshot> auto& r) {
  v.Field("index", r.index);
  v.OmitEmpty("summary", r.summary);
}

template <class V>
void Fields(V& v, base::RecordOf<RuleSnapshot> auto& r) {
  v.Field("kind", r.kind);
  v.Field("family", r.family);
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.Optional("service", r.service);
  v.OmitEmpty("policyRefs", r.policy_refs);
  v.Field("traffic", r.traffic);
  v.OmitEmpty("error", r.error);
}

template <class V>
void Fields(V& v, base::RecordOf<FlowTupleSnapshot> auto& r) {
  v.Field("family", r.family);
  v.Field("protocol", r.protocol);
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.OmitEmpty("sourcePort", r.source_port);
  v.OmitEmpty("destPort", r.dest_port);
  v.OmitEmpty("icmpId", r.icmp_id);
}

template <class V>
void Fields(V& v, base::RecordOf<FlowSnapshot> auto& r) {
  v.Field("kind", r.kind);
  v.Field("family", r.family);
  v.Field("protocol", r.protocol);
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.OmitEmpty("sourcePort", r.source_port);
  v.OmitEmpty("destPort", r.dest_port);
  v.OmitEmpty("icmpId", r.icmp_id);
  v.Optional("wire", r.wire);
  v.OmitEmpty("tcpState", r.tcp_state);
  v.Field("expiresAt", r.expires_at);
  // Position 0 is a rule too: the index is written whenever the flow has a rule.
  v.Optional("ruleIndex", r.rule_index);
  v.Optional("rule", r.rule);
  v.Field("traffic", r.traffic);
}

}  // namespace

CV_DEFINE_JSON(FlowTrafficSnapshot)
CV_DEFINE_JSON(ServiceSnapshot)
CV_DEFINE_JSON(PolicyRefSnapshot)
CV_DEFINE_JSON(RuleSnapshot)
CV_DEFINE_JSON(FlowTupleSnapshot)
CV_DEFINE_JSON(FlowSnapshot)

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
