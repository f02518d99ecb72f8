#include "pkg/runtime/component/dns/dns_relay.h"

#include <utility>

#include "pkg/platform/platstack/stack.h"
#include "pkg/runtime/component/dns/dns_proxy.h"
#include "pkg/runtime/component/dns/relay_service.h"
#include "pkg/runtime/component/dns/resolver_manager.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::dns {
namespace {

class Relay final : public DNSRelay {
 public:
  explicit Relay(RelayRequesterEnvironment env) : env_(std::move(env)) {}

  base::Result<SelectorExtraction> ExtractDNSProxySelector(const dnsmsg::Message& query) override {
    return dns::ExtractDNSProxySelector(query);
  }

  RelayQueryResult ResolveRelayQuery(const base::Context& ctx, SourceResolverManager& manager,
                                     const base::Addr& client, const dnsmsg::Message& query,
                                     bool trace, const DNSProxySelector& selector) override {
    return dns::ResolveRelayQuery(ctx, manager.RelayInputs(), client, query, trace, selector);
  }

  base::Error AttachRelayTrace(dnsmsg::Message& message, const QueryTrace* trace,
                               const base::Error& error) override {
    base::Result<dnsmsg::Message> with =
        WithDNSRelayTraceResponse(message, DNSRelayTraceMetadataFromQuery(trace, error));
    if (!with.ok()) return with.error();
    message = std::move(*with);
    return {};
  }

  NameserverExchange RemoteRelayExchange() override {
    return
        [env = env_](const base::Context& ctx, const dnsmsg::Message& query, const Nameserver& ns) {
          return ExchangeWithRemoteRelay(env, ctx, query, ns);
        };
  }

 private:
  const RelayRequesterEnvironment env_;
};

class PlatstackRelayDialer final : public DNSProxyTunnelDialer {
 public:
  explicit PlatstackRelayDialer(std::shared_ptr<platstack::Stack> stack)
      : stack_(std::move(stack)) {}
  base::Result<std::unique_ptr<platstack::Conn>> DialUDP(const base::Context& ctx,
                                                         const base::Addr& local,
                                                         const base::AddrPort& remote,
                                                         platstack::Direction d) override {
    return stack_->DialUDP(ctx, local, remote, d);
  }
  base::Result<std::unique_ptr<platstack::Conn>> DialTCP(const base::Context& ctx,
                                                         const base::Addr& local,
                                                         const base::AddrPort& remote,
                                                         platstack::Direction d) override {
    return stack_->DialTCP(ctx, local, remote, d);
  }

 private:
  const std::shared_ptr<platstack::Stack> stack_;
};

// The server's requester counters; nothing once the server is gone.
class RequesterMetricsObserver final : public DNSRequesterProxyObserver {
 public:
  explicit RequesterMetricsObserver(std::shared_ptr<std::weak_ptr<DNS>> server)
      : server_(std::move(server)) {}
  void RecordMessageSent() override { Raise(&RequesterProxyMetrics::messages_sent); }
  void RecordReplyReceived() override { Raise(&RequesterProxyMetrics::replies_received); }
  void RecordTCPRetry() override { Raise(&RequesterProxyMetrics::tcp_retries); }
  void RecordTransportFailure() override { Raise(&RequesterProxyMetrics::transport_failures); }

 private:
  void Raise(std::atomic<std::uint64_t> RequesterProxyMetrics::*counter) {
    if (std::shared_ptr<DNS> s = server_->lock()) (s->proxy_metrics().requester.*counter)++;
  }
  const std::shared_ptr<std::weak_ptr<DNS>> server_;
};

}  // namespace

std::shared_ptr<DNSProxyTunnelDialer> NewPlatstackRelayDialer(
    std::shared_ptr<platstack::Stack> stack) {
  if (!stack) return nullptr;
  return std::make_shared<PlatstackRelayDialer>(std::move(stack));
}

std::shared_ptr<DNS> NewDNSWithRelay(ServerOptions options,
                                     std::weak_ptr<runshared::Context> context) {
  auto server_ref = std::make_shared<std::weak_ptr<DNS>>();
  if (!options.relay) {
    RelayRequesterEnvironment env;
    env.local_address = [server_ref] {
      std::shared_ptr<DNS> s = server_ref->lock();
      return s ? s->TunnelNodeAddr() : base::Addr();
    };
    env.dialer = [context] {
      std::shared_ptr<runshared::Context> c = context.lock();
      return c ? NewPlatstackRelayDialer(c->tunnel_stack.Get()) : nullptr;
    };
    env.observer = std::make_shared<RequesterMetricsObserver>(server_ref);
    options.relay = NewDNSRelay(std::move(env));
  }
  auto server = std::make_shared<DNS>(std::move(options));
  *server_ref = server;
  return server;
}

ExchangeResult ExchangeWithRemoteRelay(const RelayRequesterEnvironment& env,
                                       const base::Context& ctx, const dnsmsg::Message& query,
                                       const Nameserver& ns) {
  ExchangeResult early{std::nullopt, NameserverLabel(ns), {}};
  if (!ns.proxy) {
    early.error = base::Error::New("remote DNS entry is not a relay");
    return early;
  }
  const base::Addr local = env.local_address ? env.local_address() : base::Addr();
  if (!local.IsValid()) {
    early.error = base::Error::New("local tunnel address is unavailable");
    return early;
  }
  std::shared_ptr<DNSProxyTunnelDialer> dialer = env.dialer ? env.dialer() : nullptr;
  if (!dialer) {
    early.error = base::Error::New("tunnel stack is unavailable");
    return early;
  }
  return ExchangeWithRemoteRelayDialerObserved(ctx, query, local, dialer.get(), ns,
                                               env.observer.get());
}

std::shared_ptr<DNSRelay> NewDNSRelay(RelayRequesterEnvironment env) {
  return std::make_shared<Relay>(std::move(env));
}

}  // namespace cv::component::dns
