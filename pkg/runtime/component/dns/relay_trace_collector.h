// The relay trace collector: attached to a resolution's context by the trace diagnostic, it
// makes the requester's relay exchanges ask each relaying peer for its relay trace and keeps one
// observation per exchange, in order. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/runtime/component/dns/dns_proxy.h"
#include "pkg/runtime/component/dns/records.h"

namespace cv::component::dns {

struct DNSRelayTraceObservation {
  std::string relay_node_id;
  std::string network_id;
  std::string proxy_endpoint;  // address:port
  DNSRelayTraceMetadata metadata;
  bool present = false;
  std::string error;  // empty when the exchange succeeded
};

class DNSDiagnosticTraceCollector {
 public:
  void RecordRelay(const DNSRelayTraceMetadata& metadata, bool present, const Nameserver& upstream,
                   const base::Error& error);
  std::vector<DNSRelayTraceObservation> Snapshot() const;

 private:
  mutable base::Mutex mu_;
  std::vector<DNSRelayTraceObservation> observations_ GUARDED_BY(mu_);
};

// A child of ctx that carries collector.
base::Context WithDNSTraceCollector(const base::Context& ctx,
                                    std::shared_ptr<DNSDiagnosticTraceCollector> collector);
// The collector ctx or an ancestor carries; null when none.
DNSDiagnosticTraceCollector* DNSTraceCollectorFrom(const base::Context& ctx);

}  // namespace cv::component::dns
