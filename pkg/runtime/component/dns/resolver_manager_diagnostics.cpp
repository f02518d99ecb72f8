#include "pkg/runtime/component/dns/resolver_manager.h"

#include "base/mutex.h"

namespace cv::component::dns {

DNSManagerDiagnosticState SourceResolverManager::DiagnosticState() const {
  DNSManagerDiagnosticState out;
  base::ReaderLock lock(mu_);
  out.snapshot = index_->shared();
  out.requested_dns_facts = requested_dns_facts_;
  out.local_dns_entries = local_dns_entries_;
  out.local_network_facts = local_network_facts_;
  out.resolvers.reserve(resolvers_.size());
  for (const auto& [key, resolver] : resolvers_)
    out.resolvers.push_back(resolver.Get()->Snapshot());
  out.derivation_input = InputLocked();
  return out;
}

std::shared_ptr<const connectivity::ResolvedPolicySnapshot> SourceResolverManager::PolicySnapshot()
    const {
  base::ReaderLock lock(mu_);
  return index_->shared();
}

}  // namespace cv::component::dns
