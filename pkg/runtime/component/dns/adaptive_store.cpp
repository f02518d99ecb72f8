#include "pkg/runtime/component/dns/adaptive_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/names.h"

namespace cv::component::dns {
namespace {

constexpr auto kAdaptiveResolutionDeadline = std::chrono::seconds(2);

struct Learning {
  std::string preferred;
  std::set<std::string> negative;
  base::Time last_used_at;
};

// Addresses as written: an IPv4-mapped AAAA is compared as the IPv4 address, as validation
// judges it, so a relay whose answer passed validation is not marked negative for it.
bool ResponseHasAllowedAddress(const dnsmsg::Message& reply,
                               const std::vector<base::Prefix>& prefixes) {
  if (prefixes.empty()) return false;
  for (const dnsmsg::Record& r : reply.answer) {
    const auto* a = std::get_if<dnsmsg::AddressRdata>(&r.data);
    if (a == nullptr || (r.type != dnsmsg::kDNSTypeA && r.type != dnsmsg::kDNSTypeAAAA)) continue;
    const base::Addr addr = a->addr.Unmap();
    for (const base::Prefix& p : prefixes) {
      if (p.Contains(addr)) return true;
    }
  }
  return false;
}

bool HasAddressRecord(const dnsmsg::Message& reply) {
  return std::any_of(reply.answer.begin(), reply.answer.end(), [](const dnsmsg::Record& r) {
    return r.type == dnsmsg::kDNSTypeA || r.type == dnsmsg::kDNSTypeAAAA;
  });
}

std::optional<SourceResolverProxyReference> AdaptiveResolverReference(const std::string& key) {
  const std::size_t a = key.find('|');
  if (a == std::string::npos) return std::nullopt;
  const std::size_t b = key.find('|', a + 1);
  if (b == std::string::npos) return std::nullopt;
  SourceResolverProxyReference ref{key.substr(0, a), key.substr(a + 1, b - a - 1),
                                   key.substr(b + 1)};
  if (ref.relay_node_id.empty() || ref.network_id.empty() || ref.proxy_addr.empty()) {
    return std::nullopt;
  }
  return ref;
}

class AdaptiveStore final : public AdaptiveNameserverStore {
 public:
  AdaptiveStore(std::string name, std::size_t max_entries, NameserverExchange exchange,
                std::function<base::Time()> clock)
      : name_(std::move(name)),
        max_entries_(max_entries),
        exchange_(std::move(exchange)),
        clock_(clock ? std::move(clock) : [] { return base::Time::Now(); }) {}

  bool MayWait() const override {
    base::ReaderLock lock(mu_);
    return !nameservers_.empty();
  }

  bool Update(const SourceKey& source, const std::vector<Nameserver>& nameservers) override {
    base::MutexLock lock(mu_);
    if (source == source_ && nameservers == nameservers_) return false;
    source_ = source;
    nameservers_ = nameservers;
    PruneLearningLocked();
    return true;
  }

  StageResult Resolve(const base::Context& parent, const dnsmsg::Message& query,
                      QueryTrace* trace) override {
    if (query.question.empty()) {
      Step(trace, name_ + "=invalid");
      return {};
    }
    std::vector<Nameserver> nameservers;
    RejectedCallback rejected;
    {
      base::ReaderLock lock(mu_);
      nameservers = nameservers_;
      rejected = rejected_;
    }
    if (nameservers.empty()) {
      Step(trace, name_ + "=none");
      return {};
    }
    const std::string name = NormalizeLearningQueryName(query.question.front().name);
    std::vector<Nameserver> candidates = OrderCandidates(name, nameservers);
    const bool single = IsSingleLabel(name);
    if (!single) {
      std::erase_if(candidates,
                    [&](const Nameserver& ns) { return !IsRoutableForQuery(name, ns); });
    }
    if (candidates.empty()) {
      Step(trace, name_ + "=skipped");
      return {};
    }
    auto [ctx, cancel] = base::WithTimeout(parent, kAdaptiveResolutionDeadline);
    StageResult out;
    for (const Nameserver& ns : candidates) {
      if (single && !ns.search_domains.empty()) {
        if (auto reply = TryExpandedSuffixes(ctx, query, trace, exchange_, rejected, ns)) {
          out.reply = std::move(reply);
          break;
        }
      }
      ExchangeResult r = exchange_(ctx, query, ns);
      auto step = [&](const std::string& word) { Step(trace, r.label + "=" + word); };
      if (std::optional<std::string> failed = FailedExchangeOutcome(r)) {
        step(*failed);
        continue;
      }
      if (!ReplyWithinPolicy(ctx, query, *r.reply, exchange_, ns)) {
        step("out-of-policy");
        MarkNegative(name, ResolverKey(ns));
        if (rejected) rejected();
        continue;
      }
      std::optional<dnsmsg::Message> accepted = AcceptReply(query, *r.reply);
      if (!accepted) {
        step("unpackable");
        continue;
      }
      LearnResult(name, *accepted, ns);
      step("answered");
      out.reply = std::move(accepted);
      break;
    }
    cancel();
    if (!out.reply) Step(trace, name_ + "=failed");
    return out;
  }

  std::size_t ClearLearning() override {
    base::MutexLock lock(mu_);
    const std::size_t n = learning_.size();
    learning_.clear();
    return n;
  }

  void SetAnswerPolicyRejected(std::function<void()> callback) override {
    base::MutexLock lock(mu_);
    rejected_ = std::move(callback);
  }

  std::vector<SourceResolverAdaptiveCacheEntry> SnapshotLearningEntries() const override {
    std::vector<SourceResolverAdaptiveCacheEntry> out;
    {
      base::ReaderLock lock(mu_);
      for (const auto& [name, l] : learning_) {
        SourceResolverAdaptiveCacheEntry e;
        e.query_name = name;
        if (!l.preferred.empty()) e.preferred_proxy = AdaptiveResolverReference(l.preferred);
        for (const std::string& key : l.negative) {
          if (auto ref = AdaptiveResolverReference(key)) e.failed_proxies.push_back(*ref);
        }
        std::sort(e.failed_proxies.begin(), e.failed_proxies.end());
        e.last_used_at = l.last_used_at;
        out.push_back(std::move(e));
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
      return a.query_name < b.query_name;
    });
    return out;
  }

 private:
  std::vector<Nameserver> OrderCandidates(const std::string& name,
                                          const std::vector<Nameserver>& candidates) const {
    base::ReaderLock lock(mu_);
    auto it = learning_.find(name);
    if (name.empty() || it == learning_.end()) return candidates;
    const Learning& l = it->second;
    std::vector<Nameserver> out;
    std::set<std::string> placed;
    if (!l.preferred.empty() && !l.negative.contains(l.preferred)) {
      for (const Nameserver& ns : candidates) {
        if (ResolverKey(ns) == l.preferred) {
          out.push_back(ns);
          placed.insert(l.preferred);
          break;
        }
      }
    }
    for (const Nameserver& ns : candidates) {
      const std::string key = ResolverKey(ns);
      if (l.negative.contains(key) || placed.contains(key)) continue;
      placed.insert(key);
      out.push_back(ns);
    }
    return out;
  }

  void LearnResult(const std::string& name, const dnsmsg::Message& reply, const Nameserver& ns) {
    if (name.empty() || reply.header.rcode != dnsmsg::kRcodeSuccess || !HasAddressRecord(reply)) {
      return;
    }
    if (ResponseHasAllowedAddress(reply, ns.allowed_ips)) {
      SetPreferred(name, ResolverKey(ns));
    } else {
      MarkNegative(name, ResolverKey(ns));
    }
  }

  void SetPreferred(const std::string& name, const std::string& key) {
    if (name.empty() || key.empty()) return;
    base::MutexLock lock(mu_);
    Learning& l = learning_[name];
    l.preferred = key;
    l.negative.erase(key);
    l.last_used_at = clock_().UTC();
    EvictLRULocked();
  }

  void MarkNegative(const std::string& name, const std::string& key) {
    if (name.empty() || key.empty()) return;
    base::MutexLock lock(mu_);
    Learning& l = learning_[name];
    l.negative.insert(key);
    if (l.preferred == key) l.preferred.clear();
    l.last_used_at = clock_().UTC();
    EvictLRULocked();
  }

  void EvictLRULocked() REQUIRES(mu_) {
    while (learning_.size() > max_entries_) {
      auto oldest =
          std::min_element(learning_.begin(), learning_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used_at < b.second.last_used_at;
          });
      learning_.erase(oldest);
    }
  }

  void PruneLearningLocked() REQUIRES(mu_) {
    std::set<std::string> known;
    for (const Nameserver& ns : nameservers_) known.insert(ResolverKey(ns));
    for (auto it = learning_.begin(); it != learning_.end();) {
      Learning& l = it->second;
      if (!known.contains(l.preferred)) l.preferred.clear();
      std::erase_if(l.negative, [&](const std::string& key) { return !known.contains(key); });
      it = l.preferred.empty() && l.negative.empty() ? learning_.erase(it) : std::next(it);
    }
  }

  const std::string name_;
  const std::size_t max_entries_;
  const NameserverExchange exchange_;
  const std::function<base::Time()> clock_;
  mutable base::SharedMutex mu_;
  SourceKey source_ GUARDED_BY(mu_);
  std::vector<Nameserver> nameservers_ GUARDED_BY(mu_);
  std::map<std::string, Learning> learning_ GUARDED_BY(mu_);
  RejectedCallback rejected_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<AdaptiveNameserverStore> NewAdaptiveNameserverStore(
    std::string name, std::size_t max_entries, NameserverExchange exchange,
    std::function<base::Time()> clock) {
  return std::make_shared<AdaptiveStore>(std::move(name), max_entries, std::move(exchange),
                                         std::move(clock));
}

}  // namespace cv::component::dns
