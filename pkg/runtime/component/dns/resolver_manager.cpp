#include "pkg/runtime/component/dns/resolver_manager.h"

#include <utility>

#include "base/mutex.h"
#include "base/strings.h"

namespace cv::component::dns {

SourceResolverManager::SourceResolverManager(std::shared_ptr<ResolverStages> stages,
                                             std::function<base::Time()> clock)
    : stages_(std::move(stages)),
      inventory_(stages_->NewNetworkInventoryResolver()),
      clock_(std::move(clock)),
      index_(std::make_shared<const SourceIndex>()),
      relay_exchange_(stages_->PlainExchange()) {}

TracedResult SourceResolverManager::ResolveForRemoteAddrWithTrace(const base::Context& ctx,
                                                                  const base::Addr& node_addr,
                                                                  const base::Addr& remote,
                                                                  const dnsmsg::Message& query) {
  TracedResult out;
  out.trace = NewQueryTrace();
  std::shared_ptr<SourceResolver> resolver = ResolverForAddr(node_addr, remote);
  StageResult r = resolver->Resolve(ctx, query, out.trace.get());
  out.reply = std::move(r.reply);
  out.error = std::move(r.error);
  return out;
}

std::optional<TracedResult> SourceResolverManager::ResolveWithoutWaitingForRemoteAddr(
    const base::Addr& node_addr, const base::Addr& remote, const dnsmsg::Message& query,
    std::size_t reply_limit) {
  QueryTrace trace;
  std::optional<StageResult> r =
      ResolverForAddr(node_addr, remote)->ResolveWithoutWaiting(query, trace, reply_limit);
  if (!r) return std::nullopt;
  trace.id = NextQueryTraceID();
  return TracedResult{std::move(r->reply), std::make_unique<QueryTrace>(std::move(trace)),
                      std::move(r->error), std::move(r->wire)};
}

TracedResult SourceResolverManager::ResolveForSourceWithTrace(const base::Context& ctx,
                                                              const SourceKey& source,
                                                              const dnsmsg::Message& query,
                                                              bool bypass_cache) {
  TracedResult out;
  out.trace = NewQueryTrace();
  out.trace->bypass_response_cache = bypass_cache;
  StageResult r = GetOrCreateSourceResolver(source)->Resolve(ctx, query, out.trace.get());
  out.reply = std::move(r.reply);
  out.error = std::move(r.error);
  return out;
}

SourceKey SourceResolverManager::SourceKeyForAddr(const base::Addr& node_addr,
                                                  const base::Addr& remote) const {
  std::shared_ptr<const SourceIndex> index;
  {
    base::ReaderLock lock(mu_);
    index = index_;
  }
  return index->Classify(node_addr, remote);
}

std::shared_ptr<SourceResolver> SourceResolverManager::GetOrCreateSourceResolver(
    const SourceKey& source) {
  const SourceKey key = source.Normalized();
  {
    base::ReaderLock lock(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second->Get();
  }
  base::MutexLock lock(mu_);
  return GetOrCreateLocked(key);
}

std::shared_ptr<SourceResolver> SourceResolverManager::ResolverForAddr(const base::Addr& node_addr,
                                                                       const base::Addr& remote) {
  SourceKey key;
  {
    // One read lock for the classification and the lookup: the hot path of every query.
    base::ReaderLock lock(mu_);
    key = index_->Classify(node_addr, remote).Normalized();
    if (auto it = by_key_.find(key); it != by_key_.end()) return it->second->Get();
  }
  base::MutexLock lock(mu_);
  return GetOrCreateLocked(key);
}

SourceResolverDerivationInput SourceResolverManager::InputLocked() const {
  SourceResolverDerivationInput in;
  in.snapshot = index_->shared();
  in.organization_domain = organization_domain_;
  in.node_dns_names = node_dns_names_;
  in.requested_dns_facts = requested_dns_facts_;
  in.local_dns_entries = local_dns_entries_;
  if (inventory_) {
    in.inventory_view = [inventory = inventory_](const connectivity::ResolvedPolicyRoute& route) {
      return inventory->RouteView(route);
    };
  }
  return in;
}

std::shared_ptr<SourceResolver> SourceResolverManager::GetOrCreateLocked(const SourceKey& key) {
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second->Get();
  const SourceResolverDerivationInput input = InputLocked();
  SourceResolverContext context = DeriveSourceResolverContext(key, input);
  if (key.type == kSourceAny) {
    auto resolver = NewLocalSourceResolver({++next_id_, stages_, inventory_, context, clock_});
    AddLocked(key, resolver);
    return resolver;
  }
  std::shared_ptr<SourceResolver> any = GetOrCreateLocked(SourceKey{std::string(kSourceAny), {}});
  auto resolver = NewPeersSourceResolver({++next_id_, stages_, inventory_, context, clock_},
                                         relay_exchange_, source_rejected_);
  resolver->SetNextResolver(std::move(any));
  AddLocked(key, resolver);
  return resolver;
}

void SourceResolverManager::AddLocked(const SourceKey& key,
                                      const std::shared_ptr<SourceResolver>& resolver) {
  ShardedShared<SourceResolver>& entry = resolvers_[key];
  entry.Set(resolver);
  by_key_.emplace(key, &entry);
}

std::string SourceResolverManager::NodeNameFor(const std::string& label) const {
  base::ReaderLock lock(mu_);
  const std::string domain = DerivationNormalizeOrganizationDomain(organization_domain_);
  if (domain.empty()) return label;
  const std::string name = label + domain + ".";
  return node_record_names_.contains(name) ? name : label;
}

void SourceResolverManager::ReapplyContextsLocked() {
  const SourceResolverDerivationInput input = InputLocked();
  node_record_names_.clear();
  for (const DNSRecord& r : DerivationLocalRecordsForSource(input)) {
    node_record_names_.insert(base::ToLower(r.name) + ".");
  }
  for (const auto& [key, resolver] : resolvers_) {
    resolver.Get()->SetContext(DeriveSourceResolverContext(key, input));
  }
}

void SourceResolverManager::SetConnectivitySnapshot(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  if (inventory_) inventory_->Reconcile(snapshot);
  auto index = std::make_shared<const SourceIndex>(
      std::make_shared<const connectivity::ResolvedPolicySnapshot>(snapshot));
  base::MutexLock lock(mu_);
  index_ = std::move(index);
  ReapplyContextsLocked();
}

void SourceResolverManager::SetOrganizationDomain(const std::string& domain) {
  base::MutexLock lock(mu_);
  organization_domain_ = domain;
  ReapplyContextsLocked();
}

void SourceResolverManager::SetNodeDNSNames(const std::map<std::string, std::string>& names) {
  base::MutexLock lock(mu_);
  node_dns_names_ = names;
  ReapplyContextsLocked();
}

void SourceResolverManager::SetRequestedDNSFacts(
    std::shared_ptr<const msg::DNSFactsRequested> facts) {
  base::MutexLock lock(mu_);
  requested_dns_facts_ = std::move(facts);
  ReapplyContextsLocked();
}

void SourceResolverManager::SetLocalDNSEntries(const std::vector<Nameserver>& entries) {
  base::MutexLock lock(mu_);
  local_dns_entries_ = entries;
  ReapplyContextsLocked();
}

void SourceResolverManager::SetLocalNetworkFacts(
    const std::vector<runshared::LocalNetworkFacts>& facts) {
  base::MutexLock lock(mu_);
  local_network_facts_ = facts;
}

RelayRequestInputs SourceResolverManager::RelayInputs() const {
  base::ReaderLock lock(mu_);
  return {index_->shared(), local_network_facts_, stages_->PlainExchange(), relay_rejected_};
}

std::vector<runshared::LocalNetworkFacts> SourceResolverManager::LocalNetworkFacts() const {
  base::ReaderLock lock(mu_);
  return local_network_facts_;
}

void SourceResolverManager::SetRelayExchange(NameserverExchange exchange) {
  base::MutexLock lock(mu_);
  relay_exchange_ = exchange ? std::move(exchange) : stages_->PlainExchange();
}

void SourceResolverManager::SetAnswerPolicyRejected(std::function<void()> source,
                                                    std::function<void()> relay) {
  base::MutexLock lock(mu_);
  source_rejected_ = std::move(source);
  relay_rejected_ = std::move(relay);
}

std::vector<std::shared_ptr<SourceResolver>> SourceResolverManager::ListResolvers() const {
  base::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<SourceResolver>> out;
  for (const auto& [key, resolver] : resolvers_) out.push_back(resolver.Get());
  return out;
}

std::pair<std::size_t, std::size_t> SourceResolverManager::ClearAllCaches(bool response,
                                                                          bool adaptive) {
  std::pair<std::size_t, std::size_t> sums;
  for (const std::shared_ptr<SourceResolver>& r : ListResolvers()) {
    if (response) sums.first += r->ClearCache();
    if (adaptive) sums.second += r->ClearAdaptiveCache();
  }
  return sums;
}

SourceResolverManager::Cleared SourceResolverManager::ClearResolverCaches(std::uint64_t id,
                                                                          bool response,
                                                                          bool adaptive) {
  for (const std::shared_ptr<SourceResolver>& r : ListResolvers()) {
    if (r->Snapshot().id != id) continue;
    Cleared c;
    c.found = true;
    if (response) c.response = r->ClearCache();
    if (adaptive) c.adaptive = r->ClearAdaptiveCache();
    return c;
  }
  return {};
}

void SourceResolverManager::Close() {
  if (inventory_) inventory_->Close();
  base::MutexLock lock(mu_);
  for (const auto& [key, resolver] : resolvers_) resolver.Get()->Close();
  by_key_.clear();
  resolvers_.clear();
}

}  // namespace cv::component::dns
