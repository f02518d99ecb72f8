// The host's resolver entry for the service address: added while the component wants it and
// the service listeners are ready, removed otherwise.
#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/runtime/component/dns/names.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::component::dns {
namespace {

constexpr int kRemovalAttempts = 5;

}  // namespace

base::Error DNS::RegisterSystemResolver() {
  base::MutexLock lock(platform_dns_mu_);
  system_resolver_desired_ = true;
  return RegisterPlatformDNSLocked();
}

base::Error DNS::UnregisterSystemResolver() {
  base::MutexLock lock(platform_dns_mu_);
  system_resolver_desired_ = false;
  return UnregisterPlatformDNSLocked();
}

base::Error DNS::RegisterPlatformDNS() {
  base::MutexLock lock(platform_dns_mu_);
  return RegisterPlatformDNSLocked();
}

base::Error DNS::UnregisterPlatformDNS() {
  base::MutexLock lock(platform_dns_mu_);
  return UnregisterPlatformDNSLocked();
}

bool DNS::IsPlatformDNSRegistered() const {
  base::MutexLock lock(platform_dns_mu_);
  return platform_dns_registered_;
}

bool DNS::IsPlatformDNSDesired() const {
  base::MutexLock lock(platform_dns_mu_);
  return system_resolver_desired_;
}

std::pair<bool, std::string> DNS::SystemResolverSnapshot() const {
  base::MutexLock lock(platform_dns_mu_);
  return {platform_dns_registered_, system_resolver_last_error_};
}

base::Error DNS::RegisterPlatformDNSLocked() {
  if (!options_.dns_manager || !system_resolver_desired_) return {};
  if (platform_dns_registered_) {
    system_resolver_last_error_.clear();
    return {};
  }
  bool ready = false;
  {
    base::MutexLock lock(tunnel_mu_);
    ready = tunnel_running_ && dns_proxy_ready_;
  }
  if (!ready) return {};
  platform_dns_publication_attempted_ = true;
  if (base::Error err = options_.dns_manager->AddDNSEntry(
          platdns::Entry{kServiceAddr, std::string(kHostEntrySource)})) {
    system_resolver_last_error_ = err.Message();
    return base::Wrap(err, "add platform DNS entry");
  }
  base::Result<std::vector<platdns::Resolver>> resolvers = options_.dns_manager->GetDNSResolvers();
  if (resolvers.ok() && !resolvers->empty()) UpdateLocalResolvers(*resolvers);
  platform_dns_registered_ = true;
  system_resolver_last_error_.clear();
  {
    base::MutexLock lock(tunnel_mu_);
    if (dns_proxy_ready_) dns_proxy_last_error_.clear();
  }
  log_.Infof("DNS service address registered: {}", kServiceAddr);
  return {};
}

base::Error DNS::UnregisterPlatformDNSLocked() {
  if (!options_.dns_manager) return {};
  if (!platform_dns_registered_ && !platform_dns_publication_attempted_) {
    system_resolver_last_error_.clear();
    return {};
  }
  if (base::Error err = options_.dns_manager->RemoveDNSEntry(kServiceAddr)) {
    system_resolver_last_error_ = err.Message();
    return base::Wrap(err, "remove platform DNS entry");
  }
  platform_dns_registered_ = false;
  platform_dns_publication_attempted_ = false;
  system_resolver_last_error_.clear();
  log_.Infof("DNS service address removed: {}", kServiceAddr);
  return {};
}

base::Error DNS::UnregisterPlatformDNSWithRetry() {
  std::vector<std::string> errors;
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    base::Error err = UnregisterPlatformDNS();
    if (!err) return {};
    errors.push_back(err.Message());
    if (attempt + 1 < kRemovalAttempts) std::this_thread::sleep_for(options_.removal_pause);
  }
  return base::Errorf("remove platform DNS entry after retries: {}", fmt::join(errors, "\n"));
}

}  // namespace cv::component::dns
