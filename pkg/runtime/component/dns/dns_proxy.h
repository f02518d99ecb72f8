// The node-to-node proxy option: EDNS0 option 65001 carries, in a proxied query, the selector
// (on whose behalf and for which network a relay resolves) and, in a relay's reply, the relay
// trace (which LAN resolvers it tried and how each attempt ended). Both payloads start with
// version 1 and their kind; lengths are big-endian; texts are raw bytes. Every length read from
// a peer is checked against what remains before it is used. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/relay.h"

namespace cv::component::dns {

inline constexpr std::size_t kDnsProxyMaxPayload = 1024;
inline constexpr std::size_t kDnsRelayTraceMaxAttempts = 16;
// The UDP size a proxied query advertises when it advertised none.
inline constexpr std::uint16_t kDnsProxyUDPSize = 1232;

struct DnsRelayTraceAttempt {
  std::string endpoint;  // address:port of the LAN resolver
  std::string outcome;   // "answered", "timeout", ...

  friend bool operator==(const DnsRelayTraceAttempt&, const DnsRelayTraceAttempt&) = default;
};

struct DnsRelayTraceMetadata {
  std::string failure_reason;
  std::vector<DnsRelayTraceAttempt> attempts;
  bool complete = false;
  bool truncated = false;

  friend bool operator==(const DnsRelayTraceMetadata&, const DnsRelayTraceMetadata&) = default;
};

base::Result<std::vector<std::uint8_t>> MarshalDNSProxySelector(std::string_view source_type,
                                                                std::string_view source_id,
                                                                std::string_view network_id,
                                                                bool trace_requested);
base::Result<DnsProxySelector> UnmarshalDNSProxySelector(std::span<const std::uint8_t> payload);

struct EncodedRelayTrace {
  std::vector<std::uint8_t> payload;
  DnsRelayTraceMetadata metadata;  // as encoded: trimmed, cut and marked
};
base::Result<EncodedRelayTrace> MarshalDNSRelayTrace(const DnsRelayTraceMetadata& metadata);
base::Result<DnsRelayTraceMetadata> UnmarshalDNSRelayTrace(std::span<const std::uint8_t> payload);

// The data of every option 65001, in order; each must hold 1 to 1024 bytes.
base::Result<std::vector<std::vector<std::uint8_t>>> DnsProxyPayloads(
    const std::optional<dnsmsg::Edns>& edns);

// A copy of the query with the selector as its only option 65001, after the other options;
// a query advertising no UDP size advertises 1232. The copy has no wire bytes.
base::Result<dnsmsg::Message> WithDNSProxySelector(const dnsmsg::Message& query,
                                                   const DnsProxySelector& selector);
// The one selector of a proxied query and the query without option 65001.
base::Result<SelectorExtraction> ExtractDNSProxySelector(const dnsmsg::Message& query);

// A copy of the reply with the trace as its only option 65001.
base::Result<dnsmsg::Message> WithDNSRelayTraceResponse(const dnsmsg::Message& reply,
                                                        const DnsRelayTraceMetadata& metadata);
// The trace of a reply: none without option 65001; an error for several or an unreadable one.
// The option is left in place.
base::Result<std::optional<DnsRelayTraceMetadata>> ExtractDNSRelayTraceResponse(
    const dnsmsg::Message& reply);

// The message without any option 65001 and without wire bytes.
void StripDNSProxyOptions(dnsmsg::Message& message);

}  // namespace cv::component::dns
