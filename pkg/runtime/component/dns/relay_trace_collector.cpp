#include "pkg/runtime/component/dns/relay_trace_collector.h"

#include <utility>

#include "base/mutex.h"

namespace cv::component::dns {
namespace {

const char dns_trace_context_key = 0;

}  // namespace

void DNSDiagnosticTraceCollector::RecordRelay(const DNSRelayTraceMetadata& metadata, bool present,
                                              const Nameserver& upstream,
                                              const base::Error& error) {
  DNSRelayTraceObservation o{upstream.peer_serial,
                             upstream.network_id,
                             upstream.addr.String(),
                             metadata,
                             present,
                             error ? error.Message() : std::string()};
  base::MutexLock lock(mu_);
  observations_.push_back(std::move(o));
}

std::vector<DNSRelayTraceObservation> DNSDiagnosticTraceCollector::Snapshot() const {
  base::MutexLock lock(mu_);
  return observations_;
}

base::Context WithDNSTraceCollector(const base::Context& ctx,
                                    std::shared_ptr<DNSDiagnosticTraceCollector> collector) {
  return base::WithValue(ctx, &dns_trace_context_key, std::move(collector));
}

DNSDiagnosticTraceCollector* DNSTraceCollectorFrom(const base::Context& ctx) {
  const auto* c = ctx.Value<std::shared_ptr<DNSDiagnosticTraceCollector>>(&dns_trace_context_key);
  return c == nullptr ? nullptr : c->get();
}

}  // namespace cv::component::dns
