#include "pkg/runtime/component/dns/trace_diagnostic.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/text.h"
#include "pkg/runtime/component/dns/derivation.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace_request.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::dns {
namespace rs = runshared;
namespace {

constexpr std::string_view kRemoteRelay = "remote-relay";

std::string TrimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// "net:x" -> {"net", "x"}; "any" or a text without ":" -> {"any", ""}.
SourceKey SourceKeyOfText(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return SourceKey{std::string(kSourceAny), {}};
  return SourceKey{TrimmedText(text.substr(0, colon)), TrimmedText(text.substr(colon + 1))}
      .Normalized();
}

// One step text of a resolver line: label "=" outcome, the label naming the stage.
rs::DNSRecordedStep RecordedStepOf(std::string_view text) {
  rs::DNSRecordedStep step;
  std::string_view t = base::TrimSpace(text);
  std::string_view label = t;
  step.outcome = "observed";
  if (const std::size_t eq = t.find('='); eq != std::string_view::npos) {
    label = t.substr(0, eq);
    step.outcome = TrimmedText(t.substr(eq + 1));
  }
  label = base::TrimSpace(label);
  if (const std::size_t plus = label.find('+'); plus != std::string_view::npos) {
    step.detail = "expanded with " + TrimmedText(label.substr(plus + 1));
    label = label.substr(0, plus);
  }
  static const std::map<std::string_view, std::string_view> kStages = {
      {"ns", "upstream-selection"}, {"peers", "upstream-selection"},
      {"cache", "response-cache"},  {"local", "local-records"},
      {"inventory", "inventory"},   {"inventory-cache", "inventory-cache"},
  };
  if (auto it = kStages.find(label); it != kStages.end()) {
    step.stage = std::string(it->second);
  } else if (const std::size_t at = label.find('@'); at != std::string_view::npos) {
    step.stage = std::string(kRemoteRelay);
    step.endpoint = TrimmedText(label.substr(0, at));
    step.relay_node_id = TrimmedText(label.substr(at + 1));
  } else {
    step.stage = label.find(':') != std::string_view::npos ? "system-upstream" : "resolver";
    step.endpoint = std::string(label);
  }
  return step;
}

// The A and AAAA addresses of every section, unmapped, each once, in address order.
std::vector<base::Addr> AnswerAddresses(const dnsmsg::Message& reply) {
  std::set<base::Addr> out;
  for (const auto* section : {&reply.answer, &reply.authority, &reply.additional}) {
    for (const dnsmsg::Record& r : *section) {
      if (r.type != dnsmsg::kDNSTypeA && r.type != dnsmsg::kDNSTypeAAAA) continue;
      if (const auto* a = std::get_if<dnsmsg::AddressRdata>(&r.data); a && a->addr.IsValid()) {
        out.insert(a->addr.Unmap());
      }
    }
  }
  return {out.begin(), out.end()};
}

// The network of the relay's answer routes with the longest destination prefix holding addr,
// equal lengths by the smallest network id; empty when none.
std::string AnswerNetwork(const base::Addr& addr,
                          const std::vector<connectivity::ResolvedPolicyRoute>& routes) {
  std::string best;
  int best_bits = -1;
  for (const connectivity::ResolvedPolicyRoute& route : routes) {
    const std::string id = TrimmedText(route.dst.id);
    if (id.empty()) continue;
    for (const base::Prefix& p : route.dst_prefixes) {
      if (!p.IsValid() || !p.Contains(addr)) continue;
      if (p.Bits() > best_bits || (p.Bits() == best_bits && id < best)) {
        best_bits = p.Bits();
        best = id;
      }
    }
  }
  return best;
}

// Which resolver source each observation will be matched to: the remote-relay steps in order,
// each taking the first free observation of its endpoint and relay node.
std::vector<SourceKey> MatchedSources(const QueryTrace* trace,
                                      const std::vector<DNSRelayTraceObservation>& relays) {
  std::vector<SourceKey> out(relays.size());
  std::vector<bool> taken(relays.size(), false);
  if (trace == nullptr) return out;
  for (const QueryTraceResolverLine& line : trace->resolver) {
    for (const std::string& text : line.steps) {
      const rs::DNSRecordedStep step = RecordedStepOf(text);
      if (step.stage != kRemoteRelay) continue;
      for (std::size_t i = 0; i < relays.size(); ++i) {
        const DNSRelayTraceObservation& o = relays[i];
        if (taken[i]) continue;
        if (o.proxy_endpoint != step.endpoint || o.relay_node_id != step.relay_node_id) continue;
        taken[i] = true;
        out[i] = line.source;
        break;
      }
    }
  }
  return out;
}

rs::DNSRelayTrace RelayTraceOf(const DNSRelayTraceObservation& o, const SourceKey& source,
                               const std::vector<base::Addr>& addresses,
                               const connectivity::ResolvedPolicySnapshot& snapshot) {
  rs::DNSRelayTrace t;
  t.relay_node_id = o.relay_node_id;
  t.endpoint = o.proxy_endpoint;
  t.network_id = o.network_id;
  t.transport_failed = !o.error.empty();
  t.has_metadata = o.present;
  t.complete = o.metadata.complete && !o.metadata.truncated;
  t.policy_outcome = o.metadata.failure_reason.empty() ? "authorized" : o.metadata.failure_reason;
  const std::vector<connectivity::ResolvedPolicyRoute> routes = DNSRelayAllowedAnswerRoutes(
      TrimmedText(snapshot.local_node_id), o.relay_node_id, source, snapshot, o.network_id);
  std::vector<rs::DNSAnswerAddress> answer;
  for (const base::Addr& a : addresses) answer.push_back({a.String(), AnswerNetwork(a, routes)});
  for (const DNSRelayTraceAttempt& attempt : o.metadata.attempts) {
    t.lan_steps.push_back({attempt.outcome, attempt.endpoint, "", answer});
  }
  return t;
}

}  // namespace

std::string DNSTraceRecordText(const dnsmsg::Record& r) {
  return fmt::format("{}\t{}\t{}\t{}\t{}", r.name, r.ttl, dnsmsg::ClassName(r.klass),
                     dnsmsg::DNSTypeName(r.type), dnsmsg::RdataText(r));
}

rs::DNSTraceSteps PublicDNSTraceSteps(const QueryTrace* trace,
                                      const std::vector<DNSRelayTraceObservation>& relays,
                                      const dnsmsg::Message& reply,
                                      const connectivity::ResolvedPolicySnapshot& snapshot,
                                      const rs::DNSDisplayNames& names) {
  std::vector<rs::DNSResolverTrace> lines;
  if (trace != nullptr) {
    for (const QueryTraceResolverLine& line : trace->resolver) {
      rs::DNSResolverTrace r;
      r.source = DNSRuleSubject(line.source.type, line.source.id);
      r.implementation = line.impl;
      for (const std::string& text : line.steps) r.steps.push_back(RecordedStepOf(text));
      lines.push_back(std::move(r));
    }
  }
  const std::vector<SourceKey> sources = MatchedSources(trace, relays);
  const std::vector<base::Addr> addresses = AnswerAddresses(reply);
  std::vector<rs::DNSRelayTrace> relay_traces;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    relay_traces.push_back(RelayTraceOf(relays[i], sources[i], addresses, snapshot));
  }
  const std::string local_id = TrimmedText(snapshot.local_node_id);
  const std::string requester = local_id.empty() ? std::string() : names.TraceNode(local_id);
  return rs::AssembleDNSTraceSteps(lines, relay_traces, names, requester);
}

base::Result<rs::DNSTraceResult> TraceDNSQuestion(const base::Context& ctx, const DNS& server,
                                                  const DNSDiagnosticsEnvironment& env,
                                                  const rs::DNSTraceRequest& request) {
  std::shared_ptr<SourceResolverManager> manager = server.SourceResolvers();
  if (!manager) return rs::ErrDiagnosticsUnavailable;
  base::Result<rs::DNSTraceQuestion> question = rs::CheckDNSTraceQuestion(request);
  if (!question.ok()) return question.error();

  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> policy = manager->PolicySnapshot();
  const rs::DNSSourceOfAddress source_of = [&](const base::Addr& addr) {
    base::Addr local = server.TunnelNodeAddr();
    if (!local.IsValid()) local = policy->local_address;
    const SourceKey key = manager->SourceKeyForAddr(local, addr).Normalized();
    const std::string subject = DNSRuleSubject(key.type, key.id);
    return subject.empty() ? std::string(kSourceAny) : subject;
  };
  base::Result<rs::DNSTraceSourceChoice> choice = rs::ChooseDNSTraceSource(
      request, TrimmedText(policy->local_node_id), DNSTraceSources(*policy), source_of);
  if (!choice.ok()) return choice.error();
  policy = manager->PolicySnapshot();

  dnsmsg::Message query;
  query.header.recursion_desired = true;
  query.question.push_back({question->name, question->type, dnsmsg::kClassIN});

  auto collector = std::make_shared<DNSDiagnosticTraceCollector>();
  const base::Context traced = WithDNSTraceCollector(ctx, collector);
  const SourceKey source = SourceKeyOfText(choice->source);
  const auto start = std::chrono::steady_clock::now();
  TracedResult resolved =
      manager->ResolveForSourceWithTrace(traced, source, query, request.no_cache);
  const auto elapsed =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  dnsmsg::Message reply;
  if (resolved.reply) {
    reply = std::move(*resolved.reply);
  } else {
    reply = dnsmsg::MakeReply(query);
    reply.header.rcode = dnsmsg::kRcodeServerFailure;
  }
  rs::DNSTraceResult out;
  out.warnings = std::move(choice->warnings);
  if (resolved.error)
    out.warnings.push_back("resolver returned an error: " + resolved.error.Message());

  const rs::DNSDisplayNames names(env.catalog ? &*env.catalog : nullptr, env.security.get(),
                                  policy.get());
  rs::DNSTraceSteps steps =
      PublicDNSTraceSteps(resolved.trace.get(), collector->Snapshot(), reply, *policy, names);
  out.mode = choice->mode;
  out.name = question->name;
  out.type = question->type_name;
  out.requested_source = choice->requested_source;
  if (out.mode == rs::kDNSTraceModeSourceAddress) out.source_address = choice->source_address;
  out.source = choice->source;
  out.source_name = names.TraceSource(out.source);
  out.rcode = dnsmsg::DNSRcodeName(reply.header.rcode);
  for (const dnsmsg::Record& r : reply.answer) out.answer.push_back(DNSTraceRecordText(r));
  for (const dnsmsg::Record& r : reply.authority) out.authority.push_back(DNSTraceRecordText(r));
  for (const dnsmsg::Record& r : reply.additional) out.additional.push_back(DNSTraceRecordText(r));
  out.steps = std::move(steps.steps);
  out.complete = steps.complete;
  out.warnings.insert(out.warnings.end(), steps.warnings.begin(), steps.warnings.end());
  out.duration_millis = elapsed.count();
  return out;
}

}  // namespace cv::component::dns
