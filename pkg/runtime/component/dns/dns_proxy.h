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

inline constexpr std::size_t kDNSProxyMaxPayload = 1024;
inline constexpr std::size_t kDNSRelayTraceMaxAttempts = 16;
// The UDP size a proxied query advertises when it advertised none.
inline constexpr std::uint16_t kDNSProxyUDPSize = 1232;

struct DNSRelayTraceAttempt {
  std::string endpoint;  // address:port of the LAN resolver
  std::string outcome;   // "answered", "timeout", ...

  friend bool operator==(const DNSRelayTraceAttempt&, const DNSRelayTraceAttempt&) = default;
};

struct DNSRelayTraceMetadata {
  std::string failure_reason;
  std::vector<DNSRelayTraceAttempt> attempts;
  bool complete = false;
  bool truncated = false;

  friend bool operator==(const DNSRelayTraceMetadata&, const DNSRelayTraceMetadata&) = default;
};

base::Result<std::vector<std::uint8_t>> MarshalDNSProxySelector(std::string_view source_type,
                                                                std::string_view source_id,
                                                                std::string_view network_id,
                                                                bool trace_requested);
base::Result<DNSProxySelector> UnmarshalDNSProxySelector(std::span<const std::uint8_t> payload);

struct EncodedRelayTrace {
  std::vector<std::uint8_t> payload;
  DNSRelayTraceMetadata metadata;  // as encoded: trimmed, cut and marked
};
base::Result<EncodedRelayTrace> MarshalDNSRelayTrace(const DNSRelayTraceMetadata& metadata);
base::Result<DNSRelayTraceMetadata> UnmarshalDNSRelayTrace(std::span<const std::uint8_t> payload);

// The data of every option 65001, in order; each must hold 1 to 1024 bytes.
base::Result<std::vector<std::vector<std::uint8_t>>> DNSProxyPayloads(
    const std::optional<dnsmsg::Edns>& edns);

// A copy of the query with the selector as its only option 65001, after the other options;
// a query advertising no UDP size advertises 1232. The copy has no wire bytes.
base::Result<dnsmsg::Message> WithDNSProxySelector(const dnsmsg::Message& query,
                                                   const DNSProxySelector& selector);
// The one selector of a proxied query and the query without option 65001.
base::Result<SelectorExtraction> ExtractDNSProxySelector(const dnsmsg::Message& query);

// A copy of the reply with the trace as its only option 65001.
base::Result<dnsmsg::Message> WithDNSRelayTraceResponse(const dnsmsg::Message& reply,
                                                        const DNSRelayTraceMetadata& metadata);
// The trace of a reply: none without option 65001; an error for several or an unreadable one.
// The option is left in place.
base::Result<std::optional<DNSRelayTraceMetadata>> ExtractDNSRelayTraceResponse(
    const dnsmsg::Message& reply);

// The message without any option 65001 and without wire bytes.
void StripDNSProxyOptions(dnsmsg::Message& message);

}  // namespace cv::component::dns
