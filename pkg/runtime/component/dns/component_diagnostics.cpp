
#include "base/mutex.h"
#include "pkg/runtime/component/dns/component.h"
#include "pkg/runtime/component/dns/trace_diagnostic.h"
#include "pkg/runtime/runshared/node_catalog_service.h"
#include "pkg/runtime/runshared/security_service.h"

namespace cv::component::dns {

DnsDiagnosticsEnvironment Component::ReadDiagnosticsEnvironment() const {
  DnsDiagnosticsEnvironment env;
  {
    base::ReaderLock lock(state_mu_);
    env.tunnel = tunnel_snapshot_;
  }
  if (auto catalog = context().node_catalog.Get()) env.catalog = catalog->Snapshot();
  env.security = context().security.Get();
  return env;
}

base::Result<runshared::DnsSnapshot> Component::GetDnsSnapshot() {
  return BuildDnsSnapshot(*server_, ReadDiagnosticsEnvironment());
}

base::Result<runshared::DnsSourceResolverSnapshot> Component::GetDnsResolverSnapshot(
    const std::string& selector) {
  return BuildDnsResolverSnapshot(*server_, ReadDiagnosticsEnvironment(), selector);
}

base::Result<runshared::DnsCacheClearResult> Component::ClearDnsCache(const std::string& selector,
                                                                      const std::string& scope) {
  return ClearDnsResolverCaches(*server_, ReadDiagnosticsEnvironment(), selector, scope);
}

base::Result<runshared::DnsTraceResult> Component::TraceDns(
    const base::Context& ctx, const runshared::DnsTraceRequest& request) {
  return TraceDnsQuestion(ctx, *server_, ReadDiagnosticsEnvironment(), request);
}

}  // namespace cv::component::dns
