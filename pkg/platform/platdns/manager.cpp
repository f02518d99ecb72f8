#include "pkg/platform/platdns/manager.h"

#include <utility>

#include "base/task_group.h"
#include "pkg/platform/platdns/logger.h"

namespace cv::platdns {
namespace {

class NoopApplier : public DNSApplier {
 public:
  base::Error AddDNSEntry(const Entry&) override { return {}; }
  bool Detect() override { return true; }
  base::Result<std::vector<Entry>> GetDNSEntries() override { return std::vector<Entry>{}; }
  bool HasCapability(Capability) const override { return false; }
  std::string Name() const override { return "noop"; }
  base::Error Recover(const Entry&) override { return {}; }
  base::Error RemoveDNSEntry(const Entry&) override { return {}; }
  base::Error WatchDNSChanges(const base::Context&, EntriesCallback,
                              WatchFailureCallback) override {
    return {};
  }
};

class GenericManager : public Manager {
 public:
  GenericManager(std::unique_ptr<DNSApplier> applier, ManagerOptions options)
      : applier_(std::move(applier)), options_(options) {}

  base::Error AddDNSEntry(const Entry& entry) override {
    if (!applier_->HasCapability(Capability::kApplyEntries)) {
      return base::Error::New("platdns: no DNS applier can set DNS entries");
    }
    return applier_->AddDNSEntry(entry);
  }

  bool CanUseCustomDNSPorts() const override {
    return applier_->HasCapability(Capability::kCustomPorts);
  }

  std::string GetDNSApplierName() const override { return applier_->Name(); }

  base::Result<std::vector<Entry>> GetDNSEntries() override {
    if (!applier_->HasCapability(Capability::kReadEntries)) return std::vector<Entry>{};
    return applier_->GetDNSEntries();
  }

  base::Result<std::vector<Resolver>> GetDNSResolvers() override {
    if (!applier_->HasCapability(Capability::kReadEntries)) return std::vector<Resolver>{};
    if (auto* resolvers = dynamic_cast<DNSResolversApplier*>(applier_.get())) {
      return resolvers->GetDNSResolvers();
    }
    base::Result<std::vector<Entry>> entries = applier_->GetDNSEntries();
    if (!entries.ok()) return entries.error();
    std::vector<std::string> search_domains;
    if (auto* domains = dynamic_cast<DNSSearchDomainsApplier*>(applier_.get())) {
      search_domains = domains->GetDNSSearchDomains().value_or(std::vector<std::string>{});
    }
    std::vector<Resolver> result;
    result.reserve(entries->size());
    for (const Entry& entry : *entries) {
      result.push_back(Resolver{entry.entry, entry.source, search_domains, {}});
    }
    return result;
  }

  base::Result<std::vector<std::string>> GetDNSSearchDomains() override {
    if (auto* domains = dynamic_cast<DNSSearchDomainsApplier*>(applier_.get())) {
      return domains->GetDNSSearchDomains();
    }
    return std::vector<std::string>{};
  }

  base::Error Recovery(const base::AddrPort& address) override {
    return applier_->Recover(Entry{address, kSourceUnknown});
  }

  base::Error RemoveDNSEntry(const base::AddrPort& address) override {
    if (!applier_->HasCapability(Capability::kApplyEntries)) {
      return base::Error::New("platdns: no DNS applier can remove DNS entries");
    }
    return applier_->RemoveDNSEntry(Entry{address, kSourceUnknown});
  }

  base::Error WatchDNSChanges(const base::Context& ctx, EntriesCallback on_change,
                              WatchFailureCallback on_failure) override {
    if (applier_->HasCapability(Capability::kWatchChanges)) {
      return applier_->WatchDNSChanges(ctx, std::move(on_change), std::move(on_failure));
    }
    if (applier_->HasCapability(Capability::kReadEntries)) {
      tasks_.Start(ctx, [this, on_change = std::move(on_change)](const base::Context& task_ctx) {
        Poll(task_ctx, on_change);
      });
    }
    return {};
  }

 private:
  void Poll(const base::Context& ctx, const EntriesCallback& on_change) {
    std::vector<Entry> last;
    while (!ctx.Wait(options_.poll_interval)) {
      base::Result<std::vector<Entry>> list = applier_->GetDNSEntries();
      if (!list.ok()) {
        Log().Warnf("platdns: polling DHCP DNS entries failed: {}", list.error());
        continue;
      }
      if (EntrySliceEqual(*list, last)) continue;
      last = *list;
      on_change(last);
    }
  }

  const std::unique_ptr<DNSApplier> applier_;
  const ManagerOptions options_;
  base::TaskGroup tasks_;  // last: its tasks use the applier and end before it goes
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::vector<std::unique_ptr<DNSApplier>> appliers,
                                    ManagerOptions options) {
  for (std::unique_ptr<DNSApplier>& applier : appliers) {
    if (applier && applier->Detect()) {
      return std::make_shared<GenericManager>(std::move(applier), options);
    }
  }
  Log().Warn("platdns: no DNS applier detected, falling back to noop");
  return std::make_shared<GenericManager>(std::make_unique<NoopApplier>(), options);
}

}  // namespace cv::platdns
