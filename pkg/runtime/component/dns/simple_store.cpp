#include "pkg/runtime/component/dns/simple_store.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/names.h"

namespace cv::component::dns {
namespace {

constexpr auto kSimpleResolutionDeadline = std::chrono::seconds(2);

std::size_t CoverScore(const Nameserver& ns, std::string_view name) {
  std::size_t best = 0;
  for (const auto* list : {&ns.match_domains, &ns.reverse_zones}) {
    for (const std::string& d : *list) {
      if (HasDNSSuffix(name, d)) best = std::max(best, d.size());
    }
  }
  return best;
}

class SimpleNameserverStore final : public NameserverStore {
 public:
  explicit SimpleNameserverStore(NameserverExchange exchange) : exchange_(std::move(exchange)) {}

  bool MayWait() const override {
    base::ReaderLock lock(mu_);
    return !nameservers_.empty();
  }

  bool Update(const SourceKey& source, const std::vector<Nameserver>& nameservers) override {
    base::MutexLock lock(mu_);
    if (source == source_ && nameservers == nameservers_) return false;
    source_ = source;
    nameservers_ = nameservers;
    return true;
  }

  StageResult Resolve(const base::Context& parent, const dnsmsg::Message& query,
                      QueryTrace* trace) override {
    auto [ctx, cancel] = base::WithTimeout(parent, kSimpleResolutionDeadline);
    std::vector<Nameserver> nameservers;
    RejectedCallback rejected;
    {
      base::ReaderLock lock(mu_);
      nameservers = nameservers_;
      rejected = rejected_;
    }
    StageResult out;
    const std::string name = query.question.empty() ? std::string() : query.question.front().name;
    if (!query.question.empty() && IsSingleLabel(NormalizeLearningQueryName(name))) {
      for (const Nameserver& ns : nameservers) {
        if (ns.search_domains.empty()) continue;
        if (auto reply = TryExpandedSuffixes(ctx, query, trace, exchange_, rejected, ns)) {
          out.reply = std::move(reply);
          cancel();
          return out;
        }
      }
    }
    const std::vector<Nameserver> ordered = OrderedNameservers(nameservers, name);
    if (ordered.empty()) Step(trace, "ns=none");
    for (const Nameserver& ns : ordered) {
      ExchangeResult r = exchange_(ctx, query, ns);
      auto step = [&](const char* word) { Step(trace, r.label + "=" + word); };
      if (r.error) {
        step(ErrorOutcome(r.error).c_str());
        continue;
      }
      if (!r.reply) {
        step("empty");
        continue;
      }
      if (r.reply->header.rcode == dnsmsg::kRcodeServerFailure) {
        step("servfail");
        continue;
      }
      if (!ReplyWithinPolicy(ctx, query, *r.reply, exchange_, ns)) {
        step("out-of-policy");
        if (rejected) rejected();
        continue;
      }
      std::optional<dnsmsg::Message> accepted = AcceptReply(query, std::move(*r.reply));
      if (!accepted) {
        step("unpackable");
        continue;
      }
      step("answered");
      out.reply = std::move(accepted);
      break;
    }
    cancel();
    return out;
  }

  std::size_t ClearLearning() override { return 0; }

  void SetAnswerPolicyRejected(std::function<void()> callback) override {
    base::MutexLock lock(mu_);
    rejected_ = std::move(callback);
  }

 private:
  const NameserverExchange exchange_;
  mutable base::SharedMutex mu_;
  SourceKey source_ GUARDED_BY(mu_);
  std::vector<Nameserver> nameservers_ GUARDED_BY(mu_);
  RejectedCallback rejected_ GUARDED_BY(mu_);
};

}  // namespace

std::vector<Nameserver> OrderedNameservers(const std::vector<Nameserver>& nameservers,
                                           std::string_view name) {
  std::vector<std::pair<std::size_t, const Nameserver*>> scored;
  for (const Nameserver& ns : nameservers) {
    if (const std::size_t score = CoverScore(ns, name); score > 0) scored.push_back({score, &ns});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Nameserver> out;
  std::set<base::AddrPort> seen;
  auto add = [&](const Nameserver& ns) {
    if (seen.insert(ns.addr).second) out.push_back(ns);
  };
  for (const auto& [score, ns] : scored) add(*ns);
  for (const Nameserver& ns : nameservers) {
    if (ns.match_domains.empty()) add(ns);
  }
  return out;
}

std::shared_ptr<NameserverStore> NewSimpleNameserverStore(NameserverExchange exchange) {
  return std::make_shared<SimpleNameserverStore>(std::move(exchange));
}

}  // namespace cv::component::dns
