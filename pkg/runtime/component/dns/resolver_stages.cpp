#include "pkg/runtime/component/dns/resolver_stages.h"

#include <utility>

#include "pkg/runtime/component/dns/adaptive_store.h"
#include "pkg/runtime/component/dns/inventory_mirror.h"
#include "pkg/runtime/component/dns/plain_exchange.h"
#include "pkg/runtime/component/dns/record_store.h"
#include "pkg/runtime/component/dns/response_cache.h"
#include "pkg/runtime/component/dns/simple_store.h"

namespace cv::component::dns {
namespace {

class Stages final : public ResolverStages {
 public:
  std::shared_ptr<DNSRecordStore> NewRecordStore() override { return NewDNSRecordStore(); }
  std::shared_ptr<DNSResponseCache> NewResponseCache(std::size_t capacity) override {
    return std::make_shared<ResponseCache>(capacity);
  }
  std::shared_ptr<NameserverStore> NewSimpleNameserverStore() override {
    return dns::NewSimpleNameserverStore(PlainExchange());
  }
  std::shared_ptr<NameserverStore> NewAdaptiveNameserverStore(
      std::string name, std::size_t learned_names, NameserverExchange exchange) override {
    return dns::NewAdaptiveNameserverStore(std::move(name), learned_names,
                                           exchange ? std::move(exchange) : PlainExchange());
  }
  std::shared_ptr<NetworkInventoryResolver> NewNetworkInventoryResolver() override {
    return NetworkInventoryMirror::New();
  }
  NameserverExchange PlainExchange() override { return ExchangeWithNameserver; }
};

}  // namespace

std::shared_ptr<ResolverStages> NewResolverStages() { return std::make_shared<Stages>(); }

}  // namespace cv::component::dns
