// The DNS diagnostics service of a runtime and the records of a query trace and of a cache
// clearing (JSON under the rules of dns_diagnostics.h). The DNS component implements the
// service and fills the Diagnostics.DNS slot of the Context between its start and stop; the
// runtime calls it on its API work queue, TraceDNS under the API request's context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"

namespace cv::runshared {

// The question of a trace. "source" and "sourceAddress" exclude each other; with neither the
// trace runs as this node.
struct DNSTraceRequest {
  std::string name;            // "name"
  std::string type;            // "type", omitted when empty: a mnemonic in any case; "A"
  bool no_cache = false;       // "noCache", omitted when false
  std::string source;          // "source", omitted when empty: "net:" + network id
  std::string source_address;  // "sourceAddress", omitted when empty: an IP address

  friend bool operator==(const DNSTraceRequest&, const DNSTraceRequest&) = default;
};

// How the trace chose its source.
using DNSTraceMode = std::string;
inline constexpr std::string_view kDNSTraceModeLocal = "local";
inline constexpr std::string_view kDNSTraceModeSimulatedSource = "simulated-source";
inline constexpr std::string_view kDNSTraceModeSourceAddress = "source-address";

// One public step of a resolution.
struct DNSTraceStep {
  std::string stage;                    // "stage"
  std::string resolver_source;          // "resolverSource", omitted when empty
  std::string resolver_source_name;     // "resolverSourceName", omitted when empty
  std::string resolver_implementation;  // "resolverImplementation", omitted when empty
  std::string endpoint;                 // "endpoint", omitted when empty
  std::string relay_node_id;            // "relayNodeId", omitted when empty
  std::string relay_node_name;          // "relayNodeName", omitted when empty
  std::string network_id;               // "networkId", omitted when empty
  std::string network_name;             // "networkName", omitted when empty
  std::string outcome;                  // "outcome"
  std::string detail;                   // "detail", omitted when empty

  friend bool operator==(const DNSTraceStep&, const DNSTraceStep&) = default;
};

struct DNSTraceResult {
  DNSTraceMode mode;                    // "mode"
  std::string name;                     // "name": trimmed, ending in "."
  std::string type;                     // "type": the canonical mnemonic
  std::string requested_source;         // "requestedSource", omitted when empty
  std::string source_address;           // "sourceAddress", omitted when empty
  std::string source;                   // "source"
  std::string source_name;              // "sourceName", omitted when empty
  std::string rcode;                    // "rcode"
  std::vector<std::string> answer;      // "answer"
  std::vector<std::string> authority;   // "authority"
  std::vector<std::string> additional;  // "additional"
  std::vector<DNSTraceStep> steps;      // "steps"
  bool complete = false;                // "complete"
  std::vector<std::string> warnings;    // "warnings", omitted when empty
  std::int64_t duration_millis = 0;     // "durationMillis"

  friend bool operator==(const DNSTraceResult&, const DNSTraceResult&) = default;
};

struct DNSCacheClearResult {
  std::int64_t response_cache_cleared = 0;  // "responseCacheCleared"
  std::int64_t adaptive_cache_cleared = 0;  // "adaptiveCacheCleared"

  friend bool operator==(const DNSCacheClearResult&, const DNSCacheClearResult&) = default;
};

// ErrDiagnosticsUnavailable from every operation but GetDNSSnapshot while the DNS service has
// no resolvers; the checks and selections of dns_trace_request.h and dns_resolver_select.h
// give the other failures.
class DNSDiagnosticsService {
 public:
  virtual ~DNSDiagnosticsService() = default;
  // Never fails.
  virtual base::Result<DNSSnapshot> GetDNSSnapshot() = 0;
  // The selected resolver with its cached queries and adaptive cache.
  virtual base::Result<DNSSourceResolverSnapshot> GetDNSResolverSnapshot(
      const std::string& selector) = 0;
  virtual base::Result<DNSCacheClearResult> ClearDNSCache(const std::string& selector,
                                                          const std::string& scope) = 0;
  // Resolves for real, through relay nodes too; returns when ctx ends at the latest.
  virtual base::Result<DNSTraceResult> TraceDNS(const base::Context& ctx,
                                                const DNSTraceRequest& request) = 0;
};

void to_json(base::Json& j, const DNSTraceRequest& v);
void from_json(const base::Json& j, DNSTraceRequest& v);
void to_json(base::Json& j, const DNSTraceStep& v);
void from_json(const base::Json& j, DNSTraceStep& v);
void to_json(base::Json& j, const DNSTraceResult& v);
void from_json(const base::Json& j, DNSTraceResult& v);
void to_json(base::Json& j, const DNSCacheClearResult& v);
void from_json(const base::Json& j, DNSCacheClearResult& v);

}  // namespace cv::runshared
