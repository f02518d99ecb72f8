#include "pkg/runtime/component/dns/server.h"

#include <utility>

#include "base/mutex.h"

namespace cv::component::dns {

DNS::DNS(ServerOptions options) : options_(std::move(options)), query_rate_(options_.clock) {}

DNS::~DNS() {
  StopTunnel();
  Stop();
}

base::Error DNS::Start() {
  SetupSourceResolvers();
  if (options_.dns_manager) {
    log_.Infof("Starting DNS with {}", options_.dns_manager->GetDNSApplierName());
  } else {
    log_.Warnf("DNS platform applier unavailable; skipping OS DNS registration");
  }
  return {};
}

void DNS::Stop() {
  std::shared_ptr<SourceResolverManager> manager;
  {
    base::MutexLock lock(manager_mu_);
    manager = source_resolvers_;
  }
  if (!manager && !cancel_) return;
  log_.Infof("Stopping DNS server...");
  {
    base::MutexLock lock(platform_dns_mu_);
    system_resolver_desired_ = false;
  }
  if (base::Error err = UnregisterPlatformDNSWithRetry()) {
    log_.Errorf("Failed to remove DNS entry: {}", err);
  }
  if (manager) manager->Close();
  if (cancel_) cancel_();
  cancel_ = nullptr;
  base::MutexLock lock(manager_mu_);
  source_resolvers_.reset();
}

std::shared_ptr<SourceResolverManager> DNS::SourceResolvers() const {
  base::MutexLock lock(manager_mu_);
  return source_resolvers_;
}

double DNS::QueryRate() const {
  base::MutexLock lock(rate_mu_);
  return query_rate_.Read(static_cast<std::uint64_t>(QueryTotal()));
}

}  // namespace cv::component::dns
