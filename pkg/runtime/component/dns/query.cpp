// Query handling: every well-formed query a listener hands over, ordinary or relayed.
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/name.h"
#include "pkg/platform/platdns/windows_appliers.h"
#include "pkg/runtime/component/dns/names.h"
#include "pkg/runtime/component/dns/query_trace_text.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::component::dns {
namespace {

std::string ClientText(const base::AddrPort& addr) {
  return addr.IsValid() ? addr.String() : "<unknown>";
}

// The largest reply the client that sent query takes: for UDP its advertised size.
std::size_t ReplyLimit(const ResponseWriter& w, const dnsmsg::Message& query) {
  if (!base::ToLower(w.Network()).starts_with("udp"))
    return std::numeric_limits<std::size_t>::max();
  return dnsmsg::AdvertisedUDPSize(query);
}

// Whether a packed reply of size bytes is too large for the UDP client that sent query.
bool ExceedsUDPSize(const ResponseWriter& w, const dnsmsg::Message& query, std::size_t size) {
  return size > 0 && size > ReplyLimit(w, query);
}

// The label. that a short name under the internal suffix (label.corvanet.internal.) stands
// for, lower case; empty for every other name.
std::string ShortInternalLabel(const std::string& name) {
  static const std::string suffix = fmt::format(".{}.", platdns::kInternalNodeNameSuffix);
  const std::string lower = dnsmsg::CanonicalName(name);
  if (lower.size() <= suffix.size() || !lower.ends_with(suffix)) return {};
  std::string head = lower.substr(0, lower.size() - suffix.size()) + ".";
  return IsSingleLabel(head) ? head : std::string();
}

// Header, question and OPT record of response with TC set: the client retries over TCP.
dnsmsg::Message Truncated(const dnsmsg::Message& response) {
  dnsmsg::Message out;
  out.header = response.header;
  out.header.truncated = true;
  out.question = response.question;
  out.edns = response.edns;
  return out;
}

}  // namespace

void DNS::ServeDNS(const base::Context& ctx, ResponseWriter& w, const dnsmsg::Message& query) {
  query_total_.fetch_add(1, std::memory_order_relaxed);
  const base::AddrPort remote = w.RemoteAddr();
  const base::Addr client = remote.Addr().Unmap();
  const std::string client_text = ClientText(remote);
  if (!client.IsValid()) {
    log_.Tracef("DNS: unresolved client remote address type={} value={:?}", "AddrPort",
                client_text);
  }
  const bool relay = IsRelayQueryRequest(w, client);
  if (relay) proxy_metrics_.relay.messages_received.fetch_add(1);
  if (query.question.empty()) {
    log_.Debugf("DNS from {}: query with no questions", client_text);
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeFormatError);
    return;
  }
  if (relay) {
    ServeRelayQueryRequest(ctx, w, query, client);
  } else {
    ServeSourceResolverRequest(ctx, w, query, client, client_text);
  }
}

bool DNS::IsRelayQueryRequest(const ResponseWriter& w, const base::Addr& client) const {
  const base::Addr node = TunnelNodeAddr();
  if (!node.IsValid()) return false;
  const base::Addr local = w.LocalAddr().Addr().Unmap();
  return local == node.Unmap() && client != node.Unmap();
}

void DNS::SendErrorResponse(ResponseWriter& w, dnsmsg::Message reply, std::uint16_t rcode) {
  reply.header.rcode = rcode;
  base::Result<std::vector<std::uint8_t>> packed = dnsmsg::Pack(reply);
  if (!packed.ok()) return;
  // An error reply that fails to go out leaves the client to time out.
  (void)w.Write(*packed);
}

bool DNS::WriteAnswer(ResponseWriter& w, const dnsmsg::Message& query,
                      const dnsmsg::Message& response, const std::string& what) {
  base::Result<std::vector<std::uint8_t>> packed = dnsmsg::Pack(response);
  if (!packed.ok()) {
    log_.Debugf("DNS {}: pack error: {}", what, packed.error());
    return false;
  }
  if (ExceedsUDPSize(w, query, packed->size())) {
    base::Result<std::vector<std::uint8_t>> cut = dnsmsg::Pack(Truncated(response));
    if (!cut.ok()) {
      log_.Debugf("DNS {}: pack error: {}", what, cut.error());
      return false;
    }
    packed = std::move(cut);
  }
  WriteReply(w, *packed, what);
  return true;
}

void DNS::WriteReply(ResponseWriter& w, std::span<const std::uint8_t> reply,
                     const std::string& what) {
  if (base::Result<std::size_t> n = w.Write(reply); !n.ok()) {
    log_.Debugf("DNS {}: write error: {}", what, n.error());
  }
}

bool DNS::ServeDNSWithoutWaiting(ResponseWriter& w, const dnsmsg::Message& query) {
  if (query.question.empty()) return false;
  const base::AddrPort remote = w.RemoteAddr();
  const base::Addr client = remote.Addr().Unmap();
  if (!client.IsValid() || IsRelayQueryRequest(w, client)) return false;
  if (!ShortInternalLabel(query.question.front().name).empty()) return false;
  std::shared_ptr<SourceResolverManager> manager = SourceResolvers();
  if (!manager) return false;
  const auto start = std::chrono::steady_clock::now();
  std::optional<TracedResult> result = manager->ResolveWithoutWaitingForRemoteAddr(
      TunnelNodeAddr(), client, query, ReplyLimit(w, query));
  if (!result) return false;
  query_total_.fetch_add(1, std::memory_order_relaxed);
  AnswerSourceResolverRequest(w, query, {}, std::move(*result), start, ClientText(remote));
  return true;
}

void DNS::ServeSourceResolverRequest(const base::Context& ctx, ResponseWriter& w,
                                     const dnsmsg::Message& query, const base::Addr& client,
                                     const std::string& client_text) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<SourceResolverManager> manager = SourceResolvers();

  // A short name under the internal suffix (label.corva.internal.) stands for a node: ask for
  // label.<organisation domain>. when the node records have that name, else the bare label.
  dnsmsg::Message resolved = query;
  std::string expanded = ShortInternalLabel(query.question.front().name);
  if (!expanded.empty()) {
    if (manager) expanded = manager->NodeNameFor(expanded);
    resolved.question.front().name = expanded;
    resolved.wire.clear();
  }
  if (!manager) {
    log_.Debugf("DNS resolver manager is not initialized");
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeServerFailure);
    return;
  }
  AnswerSourceResolverRequest(
      w, query, expanded,
      manager->ResolveForRemoteAddrWithTrace(ctx, TunnelNodeAddr(), client, resolved), start,
      client_text);
}

void DNS::AnswerSourceResolverRequest(ResponseWriter& w, const dnsmsg::Message& query,
                                      const std::string& expanded, TracedResult result,
                                      std::chrono::steady_clock::time_point start,
                                      const std::string& client_text) {
  const dnsmsg::Question& asked = query.question.front();
  // The texts of the log lines, made only when such a line may be written.
  const int level = log_.CurrLevel().Get();
  std::string what;
  std::string line;
  if (level <= logging::kDebugLevel.Get()) {
    const std::string elapsed = base::FormatDuration(
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    what = fmt::format("({}) '{}' {} from {}", elapsed, asked.name, asked.type, client_text);
    line = fmt::format("DNS q#{} {}", TraceID(result.trace.get()), what);
  }
  // The summary walks the whole trace and asks the namers: only for a line that is written.
  std::string summary;
  if (level <= logging::kTraceLevel.Get()) {
    summary = ResolverSummaryByID(result.trace.get(), trace_source_name_resolver_,
                                  trace_node_name_resolver_);
    if (!summary.empty()) summary.insert(0, " | ");
  }
  if (result.error) {
    log_.Tracef("{}: resolve error: {}{}", line, result.error, summary);
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeServerFailure);
    return;
  }
  if (!result.wire.empty()) {  // a cached answer as it goes out
    WriteReply(w, result.wire, what);
    log_.Tracef("{}: answered{}", line, summary);
    return;
  }
  if (!result.reply) {
    log_.Tracef("{}: unresolved -> SERVFAIL{}", line, summary);
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeServerFailure);
    return;
  }
  dnsmsg::Message response = std::move(*result.reply);
  dnsmsg::MatchReplyEdns(response, query);
  if (!expanded.empty()) {
    response.header.id = query.header.id;
    RewriteExpandedNames(response, expanded, asked.name);
  }
  if (!WriteAnswer(w, query, response, what)) {
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeServerFailure);
    return;
  }
  log_.Tracef("{}: answered{}", line, summary);
}

void DNS::ServeRelayQueryRequest(const base::Context& ctx, ResponseWriter& w,
                                 const dnsmsg::Message& query, const base::Addr& client) {
  RelayProxyMetrics& m = proxy_metrics_.relay;
  base::Result<SelectorExtraction> extracted = options_.relay->ExtractDNSProxySelector(query);
  if (!extracted.ok()) {
    m.requests_refused.fetch_add(1);
    m.malformed_selector.fetch_add(1);
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeRefused);
    return;
  }
  std::shared_ptr<SourceResolverManager> manager = SourceResolvers();
  if (!manager) {
    m.requests_refused.fetch_add(1);
    m.route_not_authorized.fetch_add(1);
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeRefused);
    return;
  }
  const DNSProxySelector& selector = extracted->selector;
  RelayQueryResult result = options_.relay->ResolveRelayQuery(
      ctx, *manager, client, extracted->query, selector.trace_requested, selector);

  dnsmsg::Message out;
  if (result.refusal_reason) {
    m.requests_refused.fetch_add(1);
    const std::string& reason = *result.refusal_reason;
    if (reason == "malformed-selector") {
      m.malformed_selector.fetch_add(1);
    } else if (reason == "unsupported-query") {
      m.unsupported_query.fetch_add(1);
    } else if (reason == "unknown-peer") {
      m.unknown_peer.fetch_add(1);
    } else if (reason == "no-eligible-resolver") {
      m.no_eligible_resolver.fetch_add(1);
    } else {
      m.route_not_authorized.fetch_add(1);
    }
    out = dnsmsg::MakeReply(query);
    out.header.rcode = dnsmsg::kRcodeRefused;
    out.edns.reset();
  } else if (result.error || !result.reply) {
    m.messages_authorized.fetch_add(1);
    m.upstream_failures.fetch_add(1);
    out = dnsmsg::MakeReply(query);
    out.header.rcode = dnsmsg::kRcodeServerFailure;
    out.edns.reset();
  } else {
    m.messages_authorized.fetch_add(1);
    out = std::move(*result.reply);
    out.header.id = query.header.id;
    if (out.edns) {
      std::erase_if(out.edns->options,
                    [](const dnsmsg::EdnsOption& o) { return o.code == kDNSProxyOptionCode; });
    }
  }
  if (selector.trace_requested) {
    // Without the trace the message still goes out.
    (void)options_.relay->AttachRelayTrace(out, result.trace.get(),
                                           result.reply ? base::Error() : result.error);
  }
  const bool answered = !result.refusal_reason && !result.error && result.reply;
  if (WriteRelayQueryResponse(w, query, out) && answered) {
    m.upstream_replies_returned.fetch_add(1);
  }
}

bool DNS::WriteRelayQueryResponse(ResponseWriter& w, const dnsmsg::Message& query,
                                  const dnsmsg::Message& response) {
  base::Result<std::vector<std::uint8_t>> packed = dnsmsg::Pack(response);
  if (!packed.ok()) {
    SendErrorResponse(w, dnsmsg::MakeReply(query), dnsmsg::kRcodeServerFailure);
    return false;
  }
  if (ExceedsUDPSize(w, query, packed->size())) {
    dnsmsg::Message tc = dnsmsg::MakeReply(query);
    tc.header.truncated = true;
    tc.header.rcode = dnsmsg::kRcodeSuccess;
    tc.edns.reset();
    base::Result<std::vector<std::uint8_t>> cut = dnsmsg::Pack(tc);
    return cut.ok() && w.Write(*cut).ok();
  }
  return w.Write(*packed).ok();
}

}  // namespace cv::component::dns
