// What the simple and the adaptive nameserver store share: suffix and routing rules for query
// names, the trace's outcome words, accepting a reply, and the search-domain tries for
// single-label names. Stateless; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

// Both lower-cased, the suffix dot-terminated; name equals suffix or ends in "." suffix.
bool HasDNSSuffix(std::string_view name, std::string_view suffix);
// No match domains, or one of them (else one of the reverse zones) is a suffix of name.
bool IsRoutableForQuery(std::string_view name, const Nameserver& ns);
// Trimmed, lower case, dot-terminated; empty stays empty.
std::string NormalizeLearningQueryName(std::string_view name);
// name.domain. from both trimmed, lower-cased and without a final dot; empty when either is.
std::string ExpandedQueryName(std::string_view name, std::string_view domain);
// peer serial "|" network "|" address:port.
std::string ResolverKey(const Nameserver& ns);

// "timeout" for a deadline expiry, "failed" for any other error.
std::string ErrorOutcome(const base::Error& error);
// "SERVFAIL", "NXDOMAIN" or "rcode-" and the code.
std::string RcodeOutcome(std::uint16_t rcode);
// The trace word of an exchange that gave no successful reply: its error's, "empty" or the
// rcode's; none for a successful reply.
std::optional<std::string> FailedExchangeOutcome(const ExchangeResult& result);

// The reply as encoded, with the query's ID when the query kept its wire bytes; none when it
// does not encode.
std::optional<dnsmsg::Message> AcceptReply(const dnsmsg::Message& query, dnsmsg::Message reply);

// Called once per answer rejected as outside policy; may be empty.
using RejectedCallback = std::function<void()>;

// Whether the nameserver may give this reply (no allowed prefixes: any).
bool ReplyWithinPolicy(const base::Context& ctx, const dnsmsg::Message& query,
                       const dnsmsg::Message& reply, const NameserverExchange& exchange,
                       const Nameserver& ns);

// The query under each of the nameserver's search domains in turn, until one answers; the
// reply carries the asked name again.
std::optional<dnsmsg::Message> TryExpandedSuffixes(const base::Context& ctx,
                                                   const dnsmsg::Message& query, QueryTrace* trace,
                                                   const NameserverExchange& exchange,
                                                   const RejectedCallback& rejected,
                                                   const Nameserver& ns);

}  // namespace cv::component::dns
