// The stages a source resolver is built from, as interfaces: the local record store and the
// response cache, the simple and the adaptive nameserver stores, and the network inventory
// mirror with its name resolution. ResolverStages makes them for the manager; the real ones
// come with their own packages. Every stage has its own lock and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/derivation.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/records.h"

namespace cv::runshared {
class NetworkInventoryService;
}

namespace cv::component::dns {

// A live entry of a response cache.
struct SourceResolverCachedQueryEntry {
  std::string query_key;
  base::Time expires_at;
  bool network_inventory = false;
};

struct SourceResolverProxyReference {
  std::string relay_node_id;
  std::string network_id;
  std::string proxy_addr;

  friend auto operator<=>(const SourceResolverProxyReference&,
                          const SourceResolverProxyReference&) = default;
};

// What a store learned about the relays for one query name.
struct SourceResolverAdaptiveCacheEntry {
  std::string query_name;
  std::optional<SourceResolverProxyReference> preferred_proxy;
  std::vector<SourceResolverProxyReference> failed_proxies;
  base::Time last_used_at;
};

// A reply, or none with no error when nobody answered.
struct StageResult {
  std::optional<dnsmsg::Message> reply;
  base::Error error;
  // Instead of reply, when the caller asked for them: a cached answer's bytes, ready to send.
  std::vector<std::uint8_t> wire{};  // initialised, so results may leave it out
};

// A response cache hit: the reply, or instead the bytes to send to the query's client.
struct CachedReply {
  std::optional<dnsmsg::Message> reply;
  std::vector<std::uint8_t> wire;
};

// Sends a query to one nameserver: the reply or none, the label the trace names it by, error.
struct ExchangeResult {
  std::optional<dnsmsg::Message> reply;
  std::string label;
  base::Error error;
};
using NameserverExchange = std::function<ExchangeResult(
    const base::Context& ctx, const dnsmsg::Message& query, const Nameserver& ns)>;

// Answers from the context's node records (and their reverse names).
class DNSRecordStore {
 public:
  virtual ~DNSRecordStore() = default;
  virtual void SetRecords(const std::vector<DNSRecord>& records) = 0;
  // A reply for the names it holds, none otherwise.
  virtual std::optional<dnsmsg::Message> Resolve(const dnsmsg::Message& query,
                                                 QueryTrace* trace) = 0;
};

class DNSResponseCache {
 public:
  virtual ~DNSResponseCache() = default;
  // With record_steps, the cache writes its own "cache=" steps.
  virtual std::optional<dnsmsg::Message> Lookup(const dnsmsg::Message& query, QueryTrace* trace,
                                                bool record_steps) = 0;
  // Lookup's outcome, the hit as the bytes that packing its reply with dnsmsg::MatchReplyEdns
  // applied gives, when the cache keeps such bytes and they are at most max_size long.
  virtual std::optional<CachedReply> LookupReply(const dnsmsg::Message& query, QueryTrace* trace,
                                                 bool record_steps, std::size_t /*max_size*/) {
    std::optional<dnsmsg::Message> hit = Lookup(query, trace, record_steps);
    if (!hit) return std::nullopt;
    return CachedReply{std::move(hit), {}};
  }
  // Decides itself whether the reply is kept.
  virtual void Store(const dnsmsg::Message& query, const dnsmsg::Message& reply) = 0;
  // The entries removed.
  virtual std::size_t Clear() = 0;
  // Live entries from most to least recently used; none for a cache that keeps nothing.
  virtual std::vector<SourceResolverCachedQueryEntry> SnapshotEntries() const { return {}; }
};

class NameserverStore {
 public:
  virtual ~NameserverStore() = default;
  // Whether anything changed.
  virtual bool Update(const SourceKey& source, const std::vector<Nameserver>& nameservers) = 0;
  virtual StageResult Resolve(const base::Context& ctx, const dnsmsg::Message& query,
                              QueryTrace* trace) = 0;
  // False when Resolve answers at once, with nobody to ask.
  virtual bool MayWait() const { return true; }
  // The learned entries removed; 0 for a store that learns nothing.
  virtual std::size_t ClearLearning() = 0;
  virtual void SetAnswerPolicyRejected(std::function<void()> callback) = 0;
  // Newest first, equal times by name; none for a store that learns nothing.
  virtual std::vector<SourceResolverAdaptiveCacheEntry> SnapshotLearningEntries() const {
    return {};
  }
};

struct InventoryResult {
  std::optional<dnsmsg::Message> reply;
  bool handled = false;
  base::Error error;
};

struct NetworkInventoryViewDiagnostic {
  NetworkInventoryViewKey key;
  int device_count = 0;
  std::uint64_t inventory_generation = 0;
  base::Time last_success;
  base::Time expires_at;
  bool valid = false;
  bool refreshing = false;
  std::string last_error;

  friend bool operator==(const NetworkInventoryViewDiagnostic&,
                         const NetworkInventoryViewDiagnostic&) = default;
};

struct NetworkInventoryZoneDiagnostic {
  std::string network_id;
  std::string domain;
  std::vector<NetworkInventoryViewDiagnostic> views;  // by key

  friend bool operator==(const NetworkInventoryZoneDiagnostic&,
                         const NetworkInventoryZoneDiagnostic&) = default;
};

// The mirror of the peers' network inventories, shared by the resolvers of one manager.
class NetworkInventoryResolver {
 public:
  virtual ~NetworkInventoryResolver() = default;
  virtual void SetService(std::shared_ptr<runshared::NetworkInventoryService> service) = 0;
  virtual void Reconcile(const connectivity::ResolvedPolicySnapshot& snapshot) = 0;
  virtual void Close() = 0;
  // The zones by network id.
  virtual std::vector<NetworkInventoryZoneDiagnostic> Snapshot() const = 0;
  // The inventory a route's destination network is answered from.
  virtual std::optional<RouteInventoryView> RouteView(
      const connectivity::ResolvedPolicyRoute& route) const = 0;
  virtual bool CanUseResponseCache(const dnsmsg::Message& query,
                                   const SourceResolverContext& context) const = 0;
  // False when Resolve would pass the query on at once, without looking it up; never waits.
  virtual bool MayHandle(const dnsmsg::Message& /*query*/,
                         const SourceResolverContext& /*context*/) const {
    return true;
  }
  virtual InventoryResult Resolve(const base::Context& ctx, const dnsmsg::Message& query,
                                  QueryTrace* trace, const SourceResolverContext& context) = 0;
};

class ResolverStages {
 public:
  virtual ~ResolverStages() = default;
  virtual std::shared_ptr<DNSRecordStore> NewRecordStore() = 0;
  virtual std::shared_ptr<DNSResponseCache> NewResponseCache(std::size_t capacity) = 0;
  // Over the plain exchange.
  virtual std::shared_ptr<NameserverStore> NewSimpleNameserverStore() = 0;
  virtual std::shared_ptr<NameserverStore> NewAdaptiveNameserverStore(
      std::string name, std::size_t learned_names, NameserverExchange exchange) = 0;
  virtual std::shared_ptr<NetworkInventoryResolver> NewNetworkInventoryResolver() = 0;
  // The plain exchange with one nameserver.
  virtual NameserverExchange PlainExchange() = 0;
};

}  // namespace cv::component::dns
