#include "pkg/runtime/runshared/diagnostics/dns_trace_steps.h"

#include <cstddef>
#include <set>
#include <string_view>

namespace cv::runshared {
namespace {

constexpr std::string_view kStageRemoteRelay = "remote-relay";
constexpr std::string_view kOutcomeAnswered = "answered";
constexpr std::string_view kOutcomeOutOfPolicy = "out-of-policy";
constexpr std::string_view kRelayAuthorized = "authorized";

std::string OutcomeOrObserved(const std::string& outcome) {
  return outcome.empty() ? "observed" : outcome;
}

class StepAssembler {
 public:
  StepAssembler(const std::vector<DNSRelayTrace>& relays, const DNSDisplayNames& names,
                const std::string& requester_name)
      : relays_(relays),
        names_(names),
        requester_name_(requester_name),
        matched_(relays.size(), false) {}

  void AddResolver(const DNSResolverTrace& resolver, bool first) {
    if (!first) {
      DNSTraceStep step = ResolverStep(resolver, "fallback");
      step.outcome = "selected";
      out_.steps.push_back(std::move(step));
    }
    for (const DNSRecordedStep& recorded : resolver.steps) {
      if (recorded.stage == kStageRemoteRelay) {
        AddRemoteRelay(resolver, recorded);
        continue;
      }
      DNSTraceStep step = ResolverStep(resolver, recorded.stage);
      step.endpoint = recorded.endpoint;
      SetRelay(step, recorded.relay_node_id, recorded.network_id);
      step.outcome = OutcomeOrObserved(recorded.outcome);
      step.detail = recorded.detail;
      out_.steps.push_back(std::move(step));
    }
  }

  DNSTraceSteps Finish() {
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      if (!matched_[i]) AddRelaySteps(relays_[i], relays_[i].resolver_source, false);
    }
    for (const DNSRelayTrace& relay : relays_) {
      if (relay.transport_failed) continue;
      const std::string name = names_.TraceNode(relay.relay_node_id);
      if (!relay.has_metadata) {
        out_.complete = false;
        out_.warnings.push_back("relay " + name + " returned no trace metadata");
      } else if (!relay.complete) {
        out_.complete = false;
        out_.warnings.push_back("relay " + name + " returned an incomplete trace");
      }
    }
    return std::move(out_);
  }

 private:
  static bool Contributes(const DNSRelayTrace& relay) {
    return !relay.transport_failed && relay.has_metadata;
  }

  DNSTraceStep ResolverStep(const DNSResolverTrace& resolver, std::string_view stage) const {
    DNSTraceStep step;
    step.stage = std::string(stage);
    step.resolver_source = resolver.source.empty() ? std::string(kDNSSourceAny) : resolver.source;
    step.resolver_source_name = names_.TraceSource(step.resolver_source);
    step.resolver_implementation = resolver.implementation;
    return step;
  }

  void SetRelay(DNSTraceStep& step, const std::string& relay_node_id,
                const std::string& network_id) const {
    step.relay_node_id = relay_node_id;
    if (!relay_node_id.empty()) step.relay_node_name = names_.TraceNode(relay_node_id);
    SetNetwork(step, network_id);
  }

  void SetNetwork(DNSTraceStep& step, const std::string& network_id) const {
    step.network_id = network_id;
    step.network_name = network_id.empty() ? "" : names_.TraceNetwork(network_id);
  }

  const DNSRelayTrace* Match(const DNSRecordedStep& recorded) {
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      const DNSRelayTrace& relay = relays_[i];
      if (matched_[i]) continue;
      if (relay.relay_node_id == recorded.relay_node_id && relay.endpoint == recorded.endpoint) {
        matched_[i] = true;
        return &relay;
      }
    }
    return nullptr;
  }

  void AddRemoteRelay(const DNSResolverTrace& resolver, const DNSRecordedStep& recorded) {
    const DNSRelayTrace* relay = Match(recorded);
    DNSTraceStep step = ResolverStep(resolver, kStageRemoteRelay);
    step.endpoint = recorded.endpoint;
    SetRelay(step, recorded.relay_node_id, relay ? relay->network_id : recorded.network_id);
    step.outcome = OutcomeOrObserved(recorded.outcome);
    step.detail = recorded.detail;

    DNSTraceStep selection = step;
    selection.stage = "upstream-selection";
    selection.endpoint.clear();
    selection.outcome = "selected";
    out_.steps.push_back(std::move(selection));
    out_.steps.push_back(step);

    if (relay != nullptr) AddRelaySteps(*relay, resolver.source, step.outcome == kOutcomeAnswered);
    if (step.outcome == kOutcomeOutOfPolicy) {
      DNSTraceStep rejected = step;
      rejected.stage = "answer-policy";
      rejected.outcome = "rejected";
      rejected.detail.clear();
      SetNetwork(rejected, "");
      out_.steps.push_back(std::move(rejected));
    }
  }

  DNSTraceStep RelayStep(const DNSRelayTrace& relay, const std::string& source,
                         std::string_view stage) const {
    DNSTraceStep step;
    step.stage = std::string(stage);
    step.resolver_source = source;
    if (!source.empty()) step.resolver_source_name = names_.TraceSource(source);
    SetRelay(step, relay.relay_node_id, relay.network_id);
    return step;
  }

  std::string AcceptedDetail(const DNSRelayLanStep& lan, std::set<std::string>& networks) const {
    if (lan.answer_addresses.empty()) return "validated by relay and requester";
    std::string detail;
    for (const DNSAnswerAddress& answer : lan.answer_addresses) {
      if (!detail.empty()) detail += ", ";
      detail += answer.address;
      if (!answer.network_id.empty()) {
        detail += " in net:" + names_.TraceNetwork(answer.network_id);
        networks.insert(answer.network_id);
      }
    }
    return detail;
  }

  void AddRelaySteps(const DNSRelayTrace& relay, const std::string& source,
                     bool requester_answered) {
    if (!Contributes(relay)) return;
    DNSTraceStep policy = RelayStep(relay, source, "relay-policy");
    policy.outcome = OutcomeOrObserved(relay.policy_outcome);
    if (relay.policy_outcome == kRelayAuthorized && !requester_name_.empty()) {
      policy.detail = "requester node:" + requester_name_;
    }
    out_.steps.push_back(std::move(policy));
    for (const DNSRelayLanStep& lan : relay.lan_steps) {
      DNSTraceStep step = RelayStep(relay, source, "lan-dns");
      step.endpoint = lan.endpoint;
      step.outcome = OutcomeOrObserved(lan.outcome);
      step.detail = lan.detail;
      out_.steps.push_back(std::move(step));
      if (lan.outcome == kOutcomeOutOfPolicy) {
        DNSTraceStep rejected = RelayStep(relay, source, "answer-policy");
        rejected.endpoint = lan.endpoint;
        rejected.outcome = "rejected-at-relay";
        out_.steps.push_back(std::move(rejected));
      } else if (lan.outcome == kOutcomeAnswered && relay.policy_outcome == kRelayAuthorized &&
                 requester_answered) {
        DNSTraceStep accepted = RelayStep(relay, source, "answer-policy");
        accepted.endpoint = lan.endpoint;
        accepted.outcome = "accepted";
        std::set<std::string> networks;
        accepted.detail = AcceptedDetail(lan, networks);
        if (networks.size() == 1) SetNetwork(accepted, *networks.begin());
        out_.steps.push_back(std::move(accepted));
      }
    }
  }

  const std::vector<DNSRelayTrace>& relays_;
  const DNSDisplayNames& names_;
  const std::string& requester_name_;
  std::vector<bool> matched_;
  DNSTraceSteps out_;
};

}  // namespace

DNSTraceSteps AssembleDNSTraceSteps(const std::vector<DNSResolverTrace>& resolvers,
                                    const std::vector<DNSRelayTrace>& relays,
                                    const DNSDisplayNames& names,
                                    const std::string& requester_name) {
  StepAssembler assembler(relays, names, requester_name);
  for (std::size_t i = 0; i < resolvers.size(); ++i) assembler.AddResolver(resolvers[i], i == 0);
  return assembler.Finish();
}

}  // namespace cv::runshared
