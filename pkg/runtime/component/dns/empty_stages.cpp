#include "pkg/runtime/component/dns/empty_stages.h"

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace cv::component::dns {
namespace {

class EmptyRecordStore final : public DNSRecordStore {
 public:
  void SetRecords(const std::vector<DNSRecord>&) override {}
  std::optional<dnsmsg::Message> Resolve(const dnsmsg::Message&, QueryTrace*) override {
    return std::nullopt;
  }
};

class EmptyResponseCache final : public DNSResponseCache {
 public:
  std::optional<dnsmsg::Message> Lookup(const dnsmsg::Message&, QueryTrace*, bool) override {
    return std::nullopt;
  }
  void Store(const dnsmsg::Message&, const dnsmsg::Message&) override {}
  std::size_t Clear() override { return 0; }
};

class EmptyNameserverStore final : public NameserverStore {
 public:
  bool Update(const SourceKey&, const std::vector<Nameserver>&) override { return false; }
  StageResult Resolve(const base::Context&, const dnsmsg::Message&, QueryTrace*) override {
    return {};
  }
  std::size_t ClearLearning() override { return 0; }
  void SetAnswerPolicyRejected(std::function<void()>) override {}
};

class EmptyStages final : public ResolverStages {
 public:
  std::shared_ptr<DNSRecordStore> NewRecordStore() override {
    return std::make_shared<EmptyRecordStore>();
  }
  std::shared_ptr<DNSResponseCache> NewResponseCache(std::size_t) override {
    return std::make_shared<EmptyResponseCache>();
  }
  std::shared_ptr<NameserverStore> NewSimpleNameserverStore() override {
    return std::make_shared<EmptyNameserverStore>();
  }
  std::shared_ptr<NameserverStore> NewAdaptiveNameserverStore(std::string, std::size_t,
                                                              NameserverExchange) override {
    return std::make_shared<EmptyNameserverStore>();
  }
  std::shared_ptr<NetworkInventoryResolver> NewNetworkInventoryResolver() override {
    return nullptr;
  }
  NameserverExchange PlainExchange() override {
    return [](const base::Context&, const dnsmsg::Message&, const Nameserver& ns) {
      return ExchangeResult{std::nullopt, NameserverLabel(ns),
                            base::Error::New("DNS resolver has no supported transport")};
    };
  }
};

}  // namespace

std::shared_ptr<ResolverStages> NewEmptyStages() { return std::make_shared<EmptyStages>(); }

}  // namespace cv::component::dns
