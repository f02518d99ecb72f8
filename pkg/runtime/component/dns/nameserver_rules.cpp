#include "pkg/runtime/component/dns/nameserver_rules.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/runtime/component/dns/answer_validation.h"
#include "pkg/runtime/component/dns/names.h"

namespace cv::component::dns {
namespace {

std::string TrimLowerNoDot(std::string_view text) {
  std::string out = base::ToLower(base::TrimSpace(text));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

bool HasDNSSuffix(std::string_view name, std::string_view suffix) {
  if (suffix.empty()) return false;
  const std::string n = base::ToLower(name);
  std::string s = base::ToLower(suffix);
  if (s.back() != '.') s.push_back('.');
  return n == s || n.ends_with("." + s);
}

bool IsRoutableForQuery(std::string_view name, const Nameserver& ns) {
  if (ns.match_domains.empty()) return true;
  for (const std::string& d : ns.match_domains) {
    if (HasDNSSuffix(name, d)) return true;
  }
  for (const std::string& z : ns.reverse_zones) {
    if (HasDNSSuffix(name, z)) return true;
  }
  return false;
}

std::string NormalizeLearningQueryName(std::string_view name) {
  std::string out = base::ToLower(base::TrimSpace(name));
  if (!out.empty() && out.back() != '.') out.push_back('.');
  return out;
}

std::string ExpandedQueryName(std::string_view name, std::string_view domain) {
  const std::string n = TrimLowerNoDot(name);
  const std::string d = TrimLowerNoDot(domain);
  if (n.empty() || d.empty()) return {};
  return n + "." + d + ".";
}

std::string ResolverKey(const Nameserver& ns) {
  return fmt::format("{}|{}|{}", ns.peer_serial, ns.network_id, ns.addr.String());
}

std::string ErrorOutcome(const base::Error& error) {
  return base::Is(error, base::DeadlineExceeded) ? "timeout" : "failed";
}

std::string RcodeOutcome(std::uint16_t rcode) {
  if (rcode == dnsmsg::kRcodeServerFailure) return "SERVFAIL";
  if (rcode == dnsmsg::kRcodeNameError) return "NXDOMAIN";
  return fmt::format("rcode-{}", rcode);
}

std::optional<std::string> FailedExchangeOutcome(const ExchangeResult& result) {
  if (result.error) return ErrorOutcome(result.error);
  if (!result.reply) return "empty";
  if (result.reply->header.rcode != dnsmsg::kRcodeSuccess) {
    return RcodeOutcome(result.reply->header.rcode);
  }
  return std::nullopt;
}

std::optional<dnsmsg::Message> AcceptReply(const dnsmsg::Message& query, dnsmsg::Message reply) {
  base::Result<std::vector<std::uint8_t>> packed = dnsmsg::Pack(reply);
  if (!packed.ok()) return std::nullopt;
  if (query.wire.size() < 2 || packed->size() < 2) {
    reply.wire = std::move(*packed);
    return reply;
  }
  (*packed)[0] = query.wire[0];
  (*packed)[1] = query.wire[1];
  base::Result<dnsmsg::Message> again = dnsmsg::Unpack(*packed);
  if (!again.ok()) return std::nullopt;
  return std::move(*again);
}

bool ReplyWithinPolicy(const base::Context& ctx, const dnsmsg::Message& query,
                       const dnsmsg::Message& reply, const NameserverExchange& exchange,
                       const Nameserver& ns) {
  if (ns.allowed_ips.empty()) return true;
  return DNSResponseAllowedWithLookup(ctx, query, reply, ns.allowed_ips, exchange, ns);
}

std::optional<dnsmsg::Message> TryExpandedSuffixes(const base::Context& ctx,
                                                   const dnsmsg::Message& query, QueryTrace* trace,
                                                   const NameserverExchange& exchange,
                                                   const RejectedCallback& rejected,
                                                   const Nameserver& ns) {
  if (query.question.empty()) return std::nullopt;
  const std::string label = NameserverLabel(ns);
  const std::string& asked = query.question.front().name;
  for (const std::string& domain : ns.search_domains) {
    const std::string expanded = ExpandedQueryName(asked, domain);
    if (expanded.empty()) continue;
    dnsmsg::Message tried = query;
    tried.question.front().name = expanded;
    tried.wire.clear();
    auto step = [&](const std::string& word) {
      Step(trace, fmt::format("{}+{}={}", label, domain, word));
    };
    ExchangeResult r = exchange(ctx, tried, ns);
    if (std::optional<std::string> failed = FailedExchangeOutcome(r)) {
      step(*failed);
      continue;
    }
    if (!ReplyWithinPolicy(ctx, tried, *r.reply, exchange, ns)) {
      step("out-of-policy");
      if (rejected) rejected();
      continue;
    }
    RewriteExpandedNames(*r.reply, expanded, asked);
    std::optional<dnsmsg::Message> accepted = AcceptReply(query, std::move(*r.reply));
    if (!accepted) {
      step("unpackable");
      continue;
    }
    step("answered");
    return accepted;
  }
  return std::nullopt;
}

}  // namespace cv::component::dns
