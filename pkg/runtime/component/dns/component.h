// The DNS component "DNS": the glue between a profile runtime and its DNS server. It follows the
// controller's tunnelInterface and dns sections, the connectivity, network and tunnel services,
// feeds the server's source resolvers, points the host's resolver at 100.100.0.53:53 while the
// tunnel is up with that address and the service listeners are ready, and fills the
// Diagnostics.DNS slot between its start and stop.
//
// Threads: the component's loop runs every lifecycle operation and reaction; the server's
// threads only signal the two capacity-1 queues. state_mu_ guards the tunnel facts the
// diagnostics read from other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"
#include "pkg/platform/platdns/manager.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/dns/diagnostics.h"
#include "pkg/runtime/component/dns/relay.h"
#include "pkg/runtime/component/dns/server.h"
#include "pkg/runtime/component/dns/stages.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/network_service.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component::dns {

inline constexpr std::string_view kDefaultOrganizationDomain = "corva";

struct Dependencies {
  std::shared_ptr<platdns::Manager> dns_manager;  // null: no host entry
  std::shared_ptr<ResolverStages> stages;
  std::shared_ptr<DNSRelay> relay;
  std::shared_ptr<base::TimeSource> clock;  // the host-entry retry's; null: the system clock
  // For tests: the server's timings.
  ServerOptions server;
};

class Component final : public ComponentBase<EmptyState>,
                        public runshared::DNSDiagnosticsService,
                        public std::enable_shared_from_this<Component> {
 public:
  ~Component() override;

  // cv::component::Component.
  void GetReport(msg::Report& report) override;
  void Reset() override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

  // runshared::DNSDiagnosticsService (component_diagnostics.cpp), on the runtime's API work
  // queue.
  base::Result<runshared::DNSSnapshot> GetDNSSnapshot() override;
  base::Result<runshared::DNSSourceResolverSnapshot> GetDNSResolverSnapshot(
      const std::string& selector) override;
  base::Result<runshared::DNSCacheClearResult> ClearDNSCache(const std::string& selector,
                                                             const std::string& scope) override;
  base::Result<runshared::DNSTraceResult> TraceDNS(
      const base::Context& ctx, const runshared::DNSTraceRequest& request) override;

  // Display texts of a source and of a node for traces.
  std::string ResolveTraceSourceName(const std::string& type, const std::string& id) const;
  std::string ResolveTraceNodeName(const std::string& id) const;

  const std::shared_ptr<DNS>& server() const { return server_; }
  std::string Domain() const;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, Dependencies deps);

  // component_diagnostics.cpp: the tunnel facts and the namers' sources, read now.
  DNSDiagnosticsEnvironment ReadDiagnosticsEnvironment() const;

  // A start that failed from its subscriptions on undoes itself.
  base::Error StartSteps();
  void ConnectivityDrained(bool closed);
  void NetworkDrained(bool closed);
  void TunnelDrained(bool closed);
  void HandleNetworkChange();
  void HandleTunnelChange(bool closed);
  void ReconcilePeerNameservers();
  void ReconcileSystemResolver();
  void StopSystemResolverRetry();
  // (address changed, anything changed)
  std::pair<bool, bool> HandleTunnelInterfaceUpdate(const msg::TunnelInterfaceRequest& ti);

  const std::shared_ptr<DNS> server_;
  bool server_running_ = false;
  std::shared_ptr<const msg::DNSFactsRequested> requested_dns_facts_;

  Subscription<runshared::ConnectivityChangedEvent, runshared::ConnectivitySubscriberID>
      connectivity_;
  Subscription<runshared::NetworkChangedEvent, runshared::NetworkSubscriberID> network_;
  Subscription<runshared::TunnelChangedEvent, runshared::TunnelSubscriberID> tunnel_;
  const base::ChanPtr<bool> dns_proxy_changed_ = base::MakeChan<bool>(1);
  const base::ChanPtr<bool> local_resolvers_changed_ = base::MakeChan<bool>(1);
  const std::shared_ptr<base::TimeSource> clock_;
  std::shared_ptr<base::ClockTimer> retry_timer_;
  std::uint64_t retry_generation_ = 0;  // a fired retry runs only while it is the pending one

  mutable base::SharedMutex state_mu_;
  std::string tunnel_interface_address_ GUARDED_BY(state_mu_);
  runshared::TunnelSnapshot tunnel_snapshot_ GUARDED_BY(state_mu_);
  std::string domain_ GUARDED_BY(state_mu_);
  std::vector<std::string> search_domains_ GUARDED_BY(state_mu_);
};

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);
std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps);

// Registers "DNS" after "NetworkInventory", "WG", "Connectivity", "NodeCatalog" and "Security",
// with the hook that removes a host entry an earlier run left behind.
base::Error Register(FactoryList& factories);

// The once-per-process hook: Recovery of 100.100.0.53:53 through manager (none: nothing).
void RecoverHostEntry(const std::shared_ptr<platdns::Manager>& manager);

// The organisation domain as the component keeps it: trimmed, without leading or trailing
// dots, lower case; "corva" when nothing is left.
std::string NormalizeDomain(std::string_view domain);

}  // namespace cv::component::dns
