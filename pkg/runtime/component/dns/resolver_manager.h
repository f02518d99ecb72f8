// SourceResolverManager: classifies each query by its sender, keeps one source resolver per
// source (created on first use) and re-derives every resolver's context whenever an input
// changes. Made by the DNS server at each start and closed at its stop.
//
// Threads: queries from the listeners' workers and connections, setters from the component's
// loop and the server, reads from diagnostics. mu_ is read-write, sharded per thread so that
// concurrent queries share no lock word: classification reads, setters
// hold it for the whole re-derivation. A dispatch finds an existing resolver under the read lock
// and creates a missing one under the write lock. No manager lock is held while a resolver resolves
// or clears.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/dns/derivation.h"
#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/source_index.h"
#include "pkg/runtime/component/dns/source_resolver.h"
#include "pkg/runtime/component/dns/stages.h"
#include "pkg/runtime/component/dns/thread_shards.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::component::dns {

struct TracedResult {
  std::optional<dnsmsg::Message> reply;
  std::unique_ptr<QueryTrace> trace;
  base::Error error;
  std::vector<std::uint8_t> wire;  // as StageResult's
};

// What a relay request is resolved with, read at once under the manager's lock.
struct RelayRequestInputs {
  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot;  // never null
  std::vector<runshared::LocalNetworkFacts> local_networks;
  NameserverExchange lan_exchange;
  std::function<void()> rejected;  // the relay's rejection callback
};

// One consistent copy of the manager for the diagnostics. The shared parts are immutable.
struct DNSManagerDiagnosticState {
  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot;  // never null
  std::shared_ptr<const msg::DNSFactsRequested> requested_dns_facts;     // null: none sent
  std::vector<Nameserver> local_dns_entries;
  std::vector<runshared::LocalNetworkFacts> local_network_facts;
  std::vector<SourceResolverSnapshot> resolvers;  // table order
  SourceResolverDerivationInput derivation_input;
};

class SourceResolverManager {
 public:
  SourceResolverManager(std::shared_ptr<ResolverStages> stages,
                        std::function<base::Time()> clock = {});

  TracedResult ResolveForRemoteAddrWithTrace(const base::Context& ctx, const base::Addr& node_addr,
                                             const base::Addr& remote,
                                             const dnsmsg::Message& query);
  // As ResolveForRemoteAddrWithTrace when the sender's resolvers answer without waiting
  // (SourceResolver::ResolveWithoutWaiting, with reply_limit); none, with nothing counted or
  // traced, otherwise.
  std::optional<TracedResult> ResolveWithoutWaitingForRemoteAddr(const base::Addr& node_addr,
                                                                 const base::Addr& remote,
                                                                 const dnsmsg::Message& query,
                                                                 std::size_t reply_limit);
  TracedResult ResolveForSourceWithTrace(const base::Context& ctx, const SourceKey& source,
                                         const dnsmsg::Message& query, bool bypass_cache);
  SourceKey SourceKeyForAddr(const base::Addr& node_addr, const base::Addr& remote) const;
  std::shared_ptr<SourceResolver> GetOrCreateSourceResolver(const SourceKey& source);

  // Each re-derives every context.
  void SetConnectivitySnapshot(const connectivity::ResolvedPolicySnapshot& snapshot);
  void SetOrganizationDomain(const std::string& domain);
  void SetNodeDNSNames(const std::map<std::string, std::string>& names);
  void SetRequestedDNSFacts(std::shared_ptr<const msg::DNSFactsRequested> facts);
  void SetLocalDNSEntries(const std::vector<Nameserver>& entries);
  // Neither re-derives; a new exchange reaches only resolvers made afterwards.
  void SetLocalNetworkFacts(const std::vector<runshared::LocalNetworkFacts>& facts);
  void SetRelayExchange(NameserverExchange exchange);
  void SetAnswerPolicyRejected(std::function<void()> source, std::function<void()> relay);

  // label.<organisation domain>. when the node records hold that name, else label; label is
  // lower case with a final dot.
  std::string NodeNameFor(const std::string& label) const;

  std::pair<std::size_t, std::size_t> ClearAllCaches(bool response, bool adaptive);
  struct Cleared {
    std::size_t response = 0;
    std::size_t adaptive = 0;
    bool found = false;
  };
  Cleared ClearResolverCaches(std::uint64_t id, bool response, bool adaptive);
  void Close();

  const std::shared_ptr<NetworkInventoryResolver>& network_inventory() const { return inventory_; }
  // resolver_manager_diagnostics.cpp: under the read lock, each resolver under its own.
  DNSManagerDiagnosticState DiagnosticState() const;
  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> PolicySnapshot() const;
  std::vector<runshared::LocalNetworkFacts> LocalNetworkFacts() const;
  RelayRequestInputs RelayInputs() const;

 private:
  // The resolver of the sender's source, made when missing.
  std::shared_ptr<SourceResolver> ResolverForAddr(const base::Addr& node_addr,
                                                  const base::Addr& remote);
  SourceResolverDerivationInput InputLocked() const REQUIRES_SHARED(mu_);
  std::shared_ptr<SourceResolver> GetOrCreateLocked(const SourceKey& key) REQUIRES(mu_);
  void AddLocked(const SourceKey& key, const std::shared_ptr<SourceResolver>& resolver)
      REQUIRES(mu_);
  void ReapplyContextsLocked() REQUIRES(mu_);
  std::vector<std::shared_ptr<SourceResolver>> ListResolvers() const;

  const std::shared_ptr<ResolverStages> stages_;
  const std::shared_ptr<NetworkInventoryResolver> inventory_;
  const std::function<base::Time()> clock_;

  mutable ShardedSharedMutex mu_;
  std::shared_ptr<const SourceIndex> index_ GUARDED_BY(mu_);
  std::string organization_domain_ GUARDED_BY(mu_);
  std::map<std::string, std::string> node_dns_names_ GUARDED_BY(mu_);
  std::shared_ptr<const msg::DNSFactsRequested> requested_dns_facts_ GUARDED_BY(mu_);
  std::vector<Nameserver> local_dns_entries_ GUARDED_BY(mu_);
  NameserverExchange relay_exchange_ GUARDED_BY(mu_);
  std::vector<runshared::LocalNetworkFacts> local_network_facts_ GUARDED_BY(mu_);
  std::function<void()> source_rejected_ GUARDED_BY(mu_);
  std::function<void()> relay_rejected_ GUARDED_BY(mu_);
  std::set<std::string> node_record_names_ GUARDED_BY(mu_);  // lower case, with a final dot
  // Each resolver held per thread shard: a dispatch's reference touches only its shard's count.
  std::map<SourceKey, ShardedShared<SourceResolver>> resolvers_ GUARDED_BY(mu_);
  // The entries of resolvers_ by key, for the dispatch's lookup.
  std::unordered_map<SourceKey, const ShardedShared<SourceResolver>*, SourceKeyHash> by_key_
      GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace cv::component::dns
