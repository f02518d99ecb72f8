// Source resolvers: one per querying source, answering from the context derived for it. The
// source "any" gets a local resolver that forwards to the host's resolvers; every other source
// a peers resolver that forwards through relaying peers and then hands the question to the
// "any" resolver. Both try, in order: the inventory's device names, the response cache, the
// node records, the nameservers, the next resolver; each step goes into the query trace.
//
// Many questions run through one resolver at once; its lock covers only the copy of the
// context, the next resolver and the inventory cache, never a lookup or an exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"
#include "pkg/runtime/runshared/diagnostics/dns_rate_meter.h"

namespace cv::component::dns {

inline constexpr std::size_t kResponseCacheCapacity = 1024;
inline constexpr std::size_t kPeerLearnedNames = 64;

struct SourceResolverSnapshot {
  std::uint64_t id = 0;
  SourceKey source;
  std::string implementation;  // "local" or "peers"
  float requests_per_second = 0;
  std::vector<DNSRecord> local_records;
  std::vector<Nameserver> remote_resolvers;
  std::vector<NetworkZoneBinding> network_zones;
  std::optional<SourceKey> next_resolver_source;
  std::string next_resolver_impl;
  // The response cache's entries, then the inventory cache's (network_inventory set).
  std::vector<SourceResolverCachedQueryEntry> cached_queries;
  std::vector<SourceResolverAdaptiveCacheEntry> adaptive_cache;  // "peers" only
};

class SourceResolver {
 public:
  virtual ~SourceResolver() = default;
  virtual std::size_t ClearAdaptiveCache() = 0;
  virtual std::size_t ClearCache() = 0;
  virtual void Close() = 0;
  virtual SourceResolverContext GetContext() const = 0;
  // Without a trace the resolver makes one.
  virtual StageResult Resolve(const base::Context& ctx, const dnsmsg::Message& query,
                              QueryTrace* trace) = 0;
  // What Resolve gives, counted and traced as Resolve does, when the resolvers can answer without
  // waiting (no inventory zone may hold the name and no nameserver store with nameservers is
  // reached: a cached answer, a node record, nobody to ask); none otherwise, with nothing
  // counted and only trace lines to throw away. Never waits. A cached answer comes as the bytes
  // to send (StageResult::wire) when they are at most reply_limit long.
  virtual std::optional<StageResult> ResolveWithoutWaiting(const dnsmsg::Message& query,
                                                           QueryTrace& trace,
                                                           std::size_t reply_limit) = 0;
  virtual void SetContext(const SourceResolverContext& context) = 0;
  virtual void SetNextResolver(std::shared_ptr<SourceResolver> next) = 0;
  virtual SourceResolverSnapshot Snapshot() const = 0;
};

struct SourceResolverParts {
  std::uint64_t id = 0;
  std::shared_ptr<ResolverStages> stages;
  std::shared_ptr<NetworkInventoryResolver> inventory;  // may be null
  SourceResolverContext context;
  std::function<base::Time()> clock;  // the rate meter's; the system clock when empty
};

std::shared_ptr<SourceResolver> NewLocalSourceResolver(SourceResolverParts parts);
// The adaptive store "peers" over exchange; the caller sets its rejection callback through
// the returned store and makes the "any" resolver its next resolver.
std::shared_ptr<SourceResolver> NewPeersSourceResolver(SourceResolverParts parts,
                                                       NameserverExchange exchange,
                                                       std::function<void()> rejected);

}  // namespace cv::component::dns
