// The source resolver manager of a start and the host's resolvers it forwards to.
#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/runtime/component/dns/names.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::component::dns {

void DNS::SetupSourceResolvers() {
  auto manager = std::make_shared<SourceResolverManager>(options_.stages, options_.clock);
  std::weak_ptr<DNS> weak = weak_from_this();
  manager->SetAnswerPolicyRejected(
      [this] { proxy_metrics_.requester.answer_policy_rejections.fetch_add(1); },
      [this] { proxy_metrics_.relay.answer_policy_rejections.fetch_add(1); });
  manager->SetRelayExchange(options_.relay->RemoteRelayExchange());
  {
    base::MutexLock lock(manager_mu_);
    source_resolvers_ = manager;
  }
  if (!options_.dns_manager) return;
  ChooseHostUpstreams(nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  base::Error err =
      options_.dns_manager->WatchDNSChanges(ctx,
                                            [weak](const std::vector<platdns::Entry>& entries) {
                                              if (std::shared_ptr<DNS> self = weak.lock())
                                                self->ChooseHostUpstreams(&entries);
                                            },
                                            {});
  if (err) log_.Warnf("DNS upstream watcher error: {}", err);
}

// The host's resolvers when it has some, else its entries: those read now at start (entries
// null), those the watch reported afterwards.
void DNS::ChooseHostUpstreams(const std::vector<platdns::Entry>* entries) {
  base::Result<std::vector<platdns::Resolver>> resolvers = options_.dns_manager->GetDNSResolvers();
  if (resolvers.ok() && !resolvers->empty()) {
    UpdateLocalResolvers(*resolvers);
    return;
  }
  if (entries != nullptr) {
    UpdateLocalNameservers(*entries);
    return;
  }
  base::Result<std::vector<platdns::Entry>> read = options_.dns_manager->GetDNSEntries();
  if (read.ok()) UpdateLocalNameservers(*read);
}

std::vector<base::Addr> DNS::SelfAddrs() const { return {kServiceAddr.Addr(), TunnelNodeAddr()}; }

void DNS::UpdateLocalNameservers(const std::vector<platdns::Entry>& entries) {
  std::shared_ptr<SourceResolverManager> manager = SourceResolvers();
  if (!manager) return;
  manager->SetLocalDNSEntries(NameserversFromEntries(entries, SelfAddrs()));
  if (local_resolvers_changed_) local_resolvers_changed_();
}

void DNS::UpdateLocalResolvers(const std::vector<platdns::Resolver>& resolvers) {
  std::shared_ptr<SourceResolverManager> manager = SourceResolvers();
  if (!manager) return;
  manager->SetLocalDNSEntries(ConvertPlatDNSResolversToNameservers(resolvers, SelfAddrs()));
  if (local_resolvers_changed_) local_resolvers_changed_();
}

}  // namespace cv::component::dns
