
#include "base/mutex.h"
#include "pkg/runtime/component/dns/component.h"
#include "pkg/runtime/component/dns/trace_diagnostic.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"
#include "pkg/runtime/runshared/services/security_service.h"

namespace cv::component::dns {

DNSDiagnosticsEnvironment Component::ReadDiagnosticsEnvironment() const {
  DNSDiagnosticsEnvironment env;
  {
    base::ReaderLock lock(state_mu_);
    env.tunnel = tunnel_snapshot_;
  }
  if (auto catalog = context().node_catalog.Get()) env.catalog = catalog->Snapshot();
  env.security = context().security.Get();
  return env;
}

base::Result<runshared::DNSSnapshot> Component::GetDNSSnapshot() {
  return BuildDNSSnapshot(*server_, ReadDiagnosticsEnvironment());
}

base::Result<runshared::DNSSourceResolverSnapshot> Component::GetDNSResolverSnapshot(
    const std::string& selector) {
  return BuildDNSResolverSnapshot(*server_, ReadDiagnosticsEnvironment(), selector);
}

base::Result<runshared::DNSCacheClearResult> Component::ClearDNSCache(const std::string& selector,
                                                                      const std::string& scope) {
  return ClearDNSResolverCaches(*server_, ReadDiagnosticsEnvironment(), selector, scope);
}

base::Result<runshared::DNSTraceResult> Component::TraceDNS(
    const base::Context& ctx, const runshared::DNSTraceRequest& request) {
  return TraceDNSQuestion(ctx, *server_, ReadDiagnosticsEnvironment(), request);
}

}  // namespace cv::component::dns
