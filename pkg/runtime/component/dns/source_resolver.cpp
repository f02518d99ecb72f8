#include "pkg/runtime/component/dns/source_resolver.h"

#include <memory>
#include <utility>

#include "base/mutex.h"
#include "pkg/runtime/component/dns/thread_shards.h"

namespace cv::component::dns {
namespace {

enum class ResolverKind { kLocal, kPeers };

class SourceResolverImpl final : public SourceResolver {
 public:
  SourceResolverImpl(ResolverKind kind, SourceResolverParts parts,
                     std::shared_ptr<NameserverStore> store)
      : kind_(kind),
        id_(parts.id),
        stages_(std::move(parts.stages)),
        inventory_(std::move(parts.inventory)),
        record_store_(stages_->NewRecordStore()),
        response_cache_(stages_->NewResponseCache(kResponseCacheCapacity)),
        nameserver_store_(std::move(store)),
        rate_(std::move(parts.clock)) {
    auto context = std::make_shared<const SourceResolverContext>(std::move(parts.context));
    state_.Set(std::make_shared<const State>(
        State{context, stages_->NewResponseCache(kResponseCacheCapacity), nullptr}));
    record_store_->SetRecords(context->local_records);
    nameserver_store_->Update(context->source, context->remote_resolvers);
  }

  std::size_t ClearAdaptiveCache() override {
    return kind_ == ResolverKind::kPeers ? nameserver_store_->ClearLearning() : 0;
  }

  std::size_t ClearCache() override {
    const std::size_t cleared = response_cache_->Clear();
    return cleared + CurrentState()->inventory_cache->Clear();
  }

  void Close() override {}

  SourceResolverContext GetContext() const override { return *CurrentState()->context; }

  StageResult Resolve(const base::Context& ctx, const dnsmsg::Message& query,
                      QueryTrace* trace) override {
    query_total_.Add(1);
    std::unique_ptr<QueryTrace> own;
    if (trace == nullptr) {
      own = NewQueryTrace();
      trace = own.get();
    }
    return *Run(ctx, query, trace, true, 0);
  }

  std::optional<StageResult> ResolveWithoutWaiting(const dnsmsg::Message& query, QueryTrace& trace,
                                                   std::size_t reply_limit) override {
    std::optional<StageResult> out = Run(base::Background(), query, &trace, false, reply_limit);
    if (out) query_total_.Add(1);
    return out;
  }

  void SetContext(const SourceResolverContext& context) override {
    std::shared_ptr<DNSResponseCache> fresh = stages_->NewResponseCache(kResponseCacheCapacity);
    auto next = std::make_shared<const SourceResolverContext>(context);
    const bool records_changed = CurrentState()->context->local_records != next->local_records;
    // A peers resolver forgets everything; the local one keeps its answers unless the node
    // records changed, so that a removed or re-addressed node is not answered from the cache.
    if (kind_ == ResolverKind::kPeers || records_changed) response_cache_->Clear();
    if (kind_ == ResolverKind::kPeers) nameserver_store_->ClearLearning();
    {
      base::MutexLock lock(mu_);
      state_.Set(std::make_shared<const State>(State{next, fresh, state_.Get()->next}));
    }
    record_store_->SetRecords(context.local_records);
    nameserver_store_->Update(context.source, context.remote_resolvers);
  }

  void SetNextResolver(std::shared_ptr<SourceResolver> next) override {
    base::MutexLock lock(mu_);
    const std::shared_ptr<const State> current = state_.Get();
    state_.Set(std::make_shared<const State>(
        State{current->context, current->inventory_cache, std::move(next)}));
  }

  SourceResolverSnapshot Snapshot() const override {
    SourceResolverSnapshot s;
    const std::shared_ptr<const State> state = CurrentState();
    const SourceResolverContext* context = state->context.get();
    s.cached_queries = response_cache_->SnapshotEntries();
    for (SourceResolverCachedQueryEntry& e : state->inventory_cache->SnapshotEntries()) {
      e.network_inventory = true;
      s.cached_queries.push_back(std::move(e));
    }
    if (kind_ == ResolverKind::kPeers)
      s.adaptive_cache = nameserver_store_->SnapshotLearningEntries();
    s.source = context->source;
    s.local_records = context->local_records;
    s.remote_resolvers = context->remote_resolvers;
    s.network_zones = context->network_zones;
    s.id = id_;
    s.implementation = Implementation();
    {
      base::MutexLock lock(rate_mu_);
      s.requests_per_second =
          static_cast<float>(rate_.Read(static_cast<std::uint64_t>(query_total_.Sum())));
    }
    if (state->next) {
      SourceResolverSnapshot n = state->next->Snapshot();
      s.next_resolver_source = n.source;
      s.next_resolver_impl = n.implementation;
    }
    return s;
  }

 private:
  // What a query reads of the resolver, taken together.
  struct State {
    std::shared_ptr<const SourceResolverContext> context;
    std::shared_ptr<DNSResponseCache> inventory_cache;
    std::shared_ptr<SourceResolver> next;  // null until set
  };

  const char* Implementation() const { return kind_ == ResolverKind::kLocal ? "local" : "peers"; }

  std::shared_ptr<const State> CurrentState() const {
    base::ReaderLock lock(mu_);
    return state_.Get();
  }

  // The stages in order, then the next resolver. Without may_wait none before a stage that may
  // wait: the inventory for a name one of its zones may hold, a nameserver store with
  // nameservers. A cache hit comes as bytes when they are at most reply_limit long.
  std::optional<StageResult> Run(const base::Context& ctx, const dnsmsg::Message& query,
                                 QueryTrace* trace, bool may_wait, std::size_t reply_limit) {
    // One read lock and one reference per query: the local resolver is every peers resolver's
    // next one.
    const std::shared_ptr<const State> state = CurrentState();
    const SourceResolverContext* context = state->context.get();
    const std::shared_ptr<SourceResolver>& next = state->next;
    if (!may_wait && inventory_ && inventory_->MayHandle(query, *context)) return std::nullopt;
    BeginResolver(trace, id_, context->source, Implementation());

    if (std::optional<InventoryResult> inv =
            ResolveInventory(ctx, query, trace, *context, state->inventory_cache)) {
      return StageResult{std::move(inv->reply), std::move(inv->error)};
    }
    if (BypassesResponseCache(trace)) {
      Step(trace, "cache=bypassed");
    } else if (std::optional<CachedReply> hit =
                   response_cache_->LookupReply(query, trace, true, reply_limit)) {
      return StageResult{std::move(hit->reply), {}, std::move(hit->wire)};
    }
    if (std::optional<dnsmsg::Message> local = record_store_->Resolve(query, trace)) {
      response_cache_->Store(query, *local);
      return StageResult{std::move(local), {}};
    }
    if (!may_wait && nameserver_store_->MayWait()) return std::nullopt;
    StageResult upstream = nameserver_store_->Resolve(ctx, query, trace);
    if (upstream.reply && !upstream.error) {
      response_cache_->Store(query, *upstream.reply);
      return upstream;
    }
    if (!next) return StageResult{};
    if (may_wait) return next->Resolve(ctx, query, trace);
    return next->ResolveWithoutWaiting(query, *trace, reply_limit);
  }

  // The inventory's result when it handled the query or failed; none to go on.
  std::optional<InventoryResult> ResolveInventory(const base::Context& ctx,
                                                  const dnsmsg::Message& query, QueryTrace* trace,
                                                  const SourceResolverContext& context,
                                                  const std::shared_ptr<DNSResponseCache>& cache) {
    if (!inventory_) return std::nullopt;
    if (cache && inventory_->CanUseResponseCache(query, context)) {
      if (BypassesResponseCache(trace)) {
        Step(trace, "inventory-cache=bypassed");
      } else if (std::optional<dnsmsg::Message> hit = cache->Lookup(query, trace, false)) {
        Step(trace, "inventory-cache=hit");
        return InventoryResult{std::move(hit), true, {}};
      } else {
        Step(trace, "inventory-cache=miss");
      }
    }
    InventoryResult result = inventory_->Resolve(ctx, query, trace, context);
    if (result.handled && !result.error && result.reply && cache)
      cache->Store(query, *result.reply);
    if (result.handled || result.error) return result;
    return std::nullopt;
  }

  const ResolverKind kind_;
  const std::uint64_t id_;
  const std::shared_ptr<ResolverStages> stages_;
  const std::shared_ptr<NetworkInventoryResolver> inventory_;
  const std::shared_ptr<DNSRecordStore> record_store_;
  const std::shared_ptr<DNSResponseCache> response_cache_;
  const std::shared_ptr<NameserverStore> nameserver_store_;
  ShardedCounter query_total_;
  mutable base::Mutex rate_mu_;
  mutable runshared::DNSRateMeter rate_ GUARDED_BY(rate_mu_);

  mutable ShardedSharedMutex mu_;
  // Replaced whole by SetContext and SetNextResolver, so a query takes it without copying the
  // context's records. Held per thread shard: a query's reference count touches only its shard.
  ShardedShared<const State> state_;
};

}  // namespace

std::shared_ptr<SourceResolver> NewLocalSourceResolver(SourceResolverParts parts) {
  std::shared_ptr<NameserverStore> store = parts.stages->NewSimpleNameserverStore();
  return std::make_shared<SourceResolverImpl>(ResolverKind::kLocal, std::move(parts),
                                              std::move(store));
}

std::shared_ptr<SourceResolver> NewPeersSourceResolver(SourceResolverParts parts,
                                                       NameserverExchange exchange,
                                                       std::function<void()> rejected) {
  std::shared_ptr<NameserverStore> store =
      parts.stages->NewAdaptiveNameserverStore("peers", kPeerLearnedNames, std::move(exchange));
  store->SetAnswerPolicyRejected(std::move(rejected));
  return std::make_shared<SourceResolverImpl>(ResolverKind::kPeers, std::move(parts),
                                              std::move(store));
}

}  // namespace cv::component::dns
