// DNS: the DNS component's server. It owns the source resolver manager (from Start to Stop),
// keeps the manager's list of the host's resolvers current, answers every query its listeners
// hand over (ordinary queries through the sender's source resolver, relay queries from peers
// to this node's tunnel address through the relay side), and runs the listeners: the service
// pair on 100.100.0.53:53, moved to each new tunnel stack by the tunnel loop, and the pair on
// the node's tunnel address. It also adds and removes the host's resolver entry.
//
// Threads: Start, Stop, StartTunnel, StopTunnel, BindTunnelAddress and the host entry calls
// come from the component's loop; the tunnel loop, the readers and UDP workers of each UDP
// endpoint, the TCP acceptors and connections, and the host-resolver watch call the handler
// and the callbacks. Locks: platform_dns_mu_ before tunnel_mu_, never the reverse; node_mu_ is
// never held while listeners close or the host DNS manager is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/platform/platdns/manager.h"
#include "pkg/runtime/component/dns/handler_pool.h"
#include "pkg/runtime/component/dns/relay.h"
#include "pkg/runtime/component/dns/resolver_manager.h"
#include "pkg/runtime/component/dns/stages.h"
#include "pkg/runtime/component/dns/transport.h"
#include "pkg/runtime/runshared/diagnostics/dns_rate_meter.h"

namespace cv::component::dns {

inline const base::AddrPort kServiceAddr(base::AddrFrom4({100, 100, 0, 53}), 53);
inline constexpr std::uint16_t kNodeAddrPort = 53;

struct RequesterProxyMetrics {
  std::atomic<std::uint64_t> messages_sent{0};
  std::atomic<std::uint64_t> replies_received{0};
  std::atomic<std::uint64_t> transport_failures{0};
  std::atomic<std::uint64_t> tcp_retries{0};
  std::atomic<std::uint64_t> answer_policy_rejections{0};
};

struct RelayProxyMetrics {
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> messages_authorized{0};
  std::atomic<std::uint64_t> upstream_replies_returned{0};
  std::atomic<std::uint64_t> requests_refused{0};
  std::atomic<std::uint64_t> upstream_failures{0};
  std::atomic<std::uint64_t> answer_policy_rejections{0};
  std::atomic<std::uint64_t> malformed_selector{0};
  std::atomic<std::uint64_t> unsupported_query{0};
  std::atomic<std::uint64_t> unknown_peer{0};
  std::atomic<std::uint64_t> route_not_authorized{0};
  std::atomic<std::uint64_t> no_eligible_resolver{0};
};

struct DNSProxyMetrics {
  RequesterProxyMetrics requester;
  RelayProxyMetrics relay;
};

struct ServerOptions {
  logging::Logger log;
  std::shared_ptr<ResolverStages> stages;         // required
  std::shared_ptr<DNSRelay> relay;                // required
  std::shared_ptr<platdns::Manager> dns_manager;  // null: no host entry, no host resolvers
  std::function<base::Time()> clock;              // the rate meters'; the system clock when empty
  // UDP workers per endpoint; 0: 2 x the CPUs the process may use.
  std::size_t udp_workers = 0;
  // The most UDP reading threads per endpoint, which answer what needs no waiting; 0:
  // DefaultUDPReaders.
  std::size_t udp_readers = 0;
  base::Duration tcp_deadline = std::chrono::seconds(10);
  base::Duration stack_poll = std::chrono::milliseconds(100);
  base::Duration registration_retry = std::chrono::seconds(1);
  base::Duration removal_pause = std::chrono::milliseconds(100);
};

class DNS : public std::enable_shared_from_this<DNS> {
 public:
  explicit DNS(ServerOptions options);
  ~DNS();
  DNS(const DNS&) = delete;
  DNS& operator=(const DNS&) = delete;

  // Callbacks into the component, called from the server's threads; none is required. Each is
  // installed while the server is stopped, the tunnel stack's before StartTunnel.
  void SetProxyStateChanged(std::function<void()> changed) {
    dns_proxy_state_changed_ = std::move(changed);
  }
  void SetLocalResolversChanged(std::function<void()> changed) {
    local_resolvers_changed_ = std::move(changed);
  }
  // The names a query trace shows for a source and for a node id.
  void SetTraceNameResolvers(std::function<std::string(const SourceKey&)> source,
                             std::function<std::string(const std::string&)> node) {
    trace_source_name_resolver_ = std::move(source);
    trace_node_name_resolver_ = std::move(node);
  }
  // The current tunnel stack, or null.
  void SetTunnelStackProvider(std::function<std::shared_ptr<TunnelStack>()> provider) {
    tunnel_stack_provider_ = std::move(provider);
  }

  // Builds the source resolver manager and starts the host-resolver watch. Never fails.
  base::Error Start();
  // Withdraws the host entry, closes the manager, stops the watch.
  void Stop();
  // The manager between Start and Stop, else null.
  std::shared_ptr<SourceResolverManager> SourceResolvers() const;

  // The query handler of every listener.
  void ServeDNS(const base::Context& ctx, ResponseWriter& w, const dnsmsg::Message& query);
  // Answers query as ServeDNS would when that needs no waiting (an ordinary query that the
  // sender's resolvers answer from a cache or a node record, or with nobody to ask); false, with
  // nothing answered, counted or traced, otherwise. A listener calls it on its receiving thread.
  bool ServeDNSWithoutWaiting(ResponseWriter& w, const dnsmsg::Message& query);

  // listeners.cpp
  base::Error StartTunnel(std::shared_ptr<TunnelStack> stack);
  void StopTunnel();
  // Whether the node address changed; a listen failure keeps the new address.
  base::Result<bool> BindTunnelAddress(const base::Prefix& prefix);
  bool DNSProxyReadySnapshot() const;
  std::string DNSProxyLastError() const;
  base::Addr TunnelNodeAddr() const;

  // host_entry.cpp
  base::Error RegisterSystemResolver();
  base::Error UnregisterSystemResolver();
  bool IsPlatformDNSRegistered() const;
  bool IsPlatformDNSDesired() const;
  // (registered, last error text)
  std::pair<bool, std::string> SystemResolverSnapshot() const;

  std::int64_t QueryTotal() const { return query_total_.load(std::memory_order_relaxed); }
  double QueryRate() const;
  // diagnostics.cpp: the host DNS manager's applier name; empty without one.
  std::string ApplierName() const;
  const DNSProxyMetrics& proxy_metrics() const { return proxy_metrics_; }
  DNSProxyMetrics& proxy_metrics() { return proxy_metrics_; }

 private:
  class TunnelHandler;
  struct Listeners;

  std::function<void()> dns_proxy_state_changed_;
  std::function<void()> local_resolvers_changed_;
  std::function<std::string(const SourceKey&)> trace_source_name_resolver_;
  std::function<std::string(const std::string&)> trace_node_name_resolver_;
  std::function<std::shared_ptr<TunnelStack>()> tunnel_stack_provider_;

  // query.cpp
  void ServeSourceResolverRequest(const base::Context& ctx, ResponseWriter& w,
                                  const dnsmsg::Message& query, const base::Addr& client,
                                  const std::string& client_text);
  // The answer of an ordinary query, resolved for the name expanded from a short internal one
  // when that is not empty: counted in the log line, written as WriteAnswer does.
  void AnswerSourceResolverRequest(ResponseWriter& w, const dnsmsg::Message& query,
                                   const std::string& expanded, TracedResult result,
                                   std::chrono::steady_clock::time_point start,
                                   const std::string& client_text);
  void ServeRelayQueryRequest(const base::Context& ctx, ResponseWriter& w,
                              const dnsmsg::Message& query, const base::Addr& client);
  bool IsRelayQueryRequest(const ResponseWriter& w, const base::Addr& client) const;
  bool WriteRelayQueryResponse(ResponseWriter& w, const dnsmsg::Message& query,
                               const dnsmsg::Message& response);
  void SendErrorResponse(ResponseWriter& w, dnsmsg::Message reply, std::uint16_t rcode);
  // Writes the answer, or header, question and OPT with TC when it exceeds the UDP size the
  // query allows; false when it did not pack.
  bool WriteAnswer(ResponseWriter& w, const dnsmsg::Message& query, const dnsmsg::Message& response,
                   const std::string& what);
  // Writes reply; a failed write is only logged (the client times out).
  void WriteReply(ResponseWriter& w, std::span<const std::uint8_t> reply, const std::string& what);

  // upstreams.cpp
  void SetupSourceResolvers();
  void ChooseHostUpstreams(const std::vector<platdns::Entry>* entries);
  void UpdateLocalNameservers(const std::vector<platdns::Entry>& entries);
  void UpdateLocalResolvers(const std::vector<platdns::Resolver>& resolvers);
  std::vector<base::Addr> SelfAddrs() const;

  // host_entry.cpp
  base::Error RegisterPlatformDNSLocked() REQUIRES(platform_dns_mu_);
  base::Error UnregisterPlatformDNSLocked() REQUIRES(platform_dns_mu_);
  base::Error RegisterPlatformDNS();
  base::Error UnregisterPlatformDNS();
  base::Error UnregisterPlatformDNSWithRetry();

  // listeners.cpp
  void RunTunnelLoop(base::Context ctx, std::shared_ptr<TunnelStack> stack,
                     std::shared_ptr<Listeners> listeners);
  base::Result<std::shared_ptr<Listeners>> OpenDNSProxyListeners(
      const base::Context& ctx, const std::shared_ptr<TunnelStack>& stack);
  base::Error PublishDNSProxyListeners(const std::shared_ptr<Listeners>& listeners);
  void SetDNSProxyState(bool ready, std::string text);
  bool RetryPlatformDNSRegistration(const base::Context& ctx);
  std::shared_ptr<TunnelStack> WaitForNewTunnelStack(const base::Context& ctx,
                                                     const void* previous);
  void StoreStack(std::shared_ptr<TunnelStack> stack);
  // Stores a new stack and moves the node address's pair onto it.
  void AdoptStack(const std::shared_ptr<TunnelStack>& stack);
  // The handler threads of one pair of listeners.
  std::shared_ptr<HandlerPool> NewPool() const;
  std::size_t UDPReaders() const;
  base::Error OpenNodeListeners(const std::shared_ptr<TunnelStack>& stack, const base::Addr& addr);

  const ServerOptions options_;
  const logging::Logger& log_ = options_.log;

  base::CancelFunc cancel_;  // the host-resolver watch

  mutable base::Mutex platform_dns_mu_ ACQUIRED_BEFORE(tunnel_mu_);
  bool platform_dns_registered_ GUARDED_BY(platform_dns_mu_) = false;
  bool platform_dns_publication_attempted_ GUARDED_BY(platform_dns_mu_) = false;
  bool system_resolver_desired_ GUARDED_BY(platform_dns_mu_) = false;
  std::string system_resolver_last_error_ GUARDED_BY(platform_dns_mu_);

  mutable base::Mutex tunnel_mu_;
  std::shared_ptr<Listeners> tunnel_listeners_ GUARDED_BY(tunnel_mu_);
  bool dns_proxy_ready_ GUARDED_BY(tunnel_mu_) = false;
  std::string dns_proxy_last_error_ GUARDED_BY(tunnel_mu_);
  bool tunnel_running_ GUARDED_BY(tunnel_mu_) = false;
  std::jthread tunnel_loop_;
  base::CancelFunc tunnel_cancel_;

  mutable base::SharedMutex node_mu_;
  std::shared_ptr<TunnelStack> stack_ GUARDED_BY(node_mu_);
  base::Addr tunnel_node_addr_ GUARDED_BY(node_mu_);
  std::shared_ptr<Listeners> node_listeners_ GUARDED_BY(node_mu_);
  base::CancelFunc node_cancel_ GUARDED_BY(node_mu_);

  std::atomic<std::int64_t> query_total_{0};
  mutable base::Mutex rate_mu_;
  mutable runshared::DNSRateMeter query_rate_ GUARDED_BY(rate_mu_);
  DNSProxyMetrics proxy_metrics_;

  mutable base::Mutex manager_mu_;
  std::shared_ptr<SourceResolverManager> source_resolvers_ GUARDED_BY(manager_mu_);
};

}  // namespace cv::component::dns
