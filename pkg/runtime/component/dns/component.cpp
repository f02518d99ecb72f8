#include "pkg/runtime/component/dns/component.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/platform/platform.h"
#include "pkg/runtime/component/dns/dns_relay.h"
#include "pkg/runtime/component/dns/resolver_stages.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"
#include "pkg/runtime/runshared/services/security_service.h"

namespace cv::component::dns {
namespace {

constexpr base::Duration kReconcileRetry = std::chrono::seconds(1);

ServerOptions WithDependencies(ServerOptions options, const Dependencies& deps,
                               logging::Logger log) {
  options.log = std::move(log);
  options.stages = deps.stages ? deps.stages : NewResolverStages();
  options.relay = deps.relay;  // NewDNSWithRelay makes one when none is given
  options.dns_manager = deps.dns_manager;
  return options;
}

}  // namespace

std::string NormalizeDomain(std::string_view domain) {
  std::string_view d = base::TrimSpace(domain);
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  const std::string out = base::ToLower(d);
  return out.empty() ? std::string(kDefaultOrganizationDomain) : out;
}

Component::Component(std::shared_ptr<runshared::Context> context, Dependencies deps)
    : ComponentBase(context, "DNS", "DNS", EmptyState()),
      server_(NewDNSWithRelay(WithDependencies(deps.server, deps, log()), context)),
      clock_(deps.clock ? std::move(deps.clock) : base::SystemClock()) {
  tunnel_snapshot_.state = runshared::kTunnelStateDown;
  server_->SetProxyStateChanged([q = dns_proxy_changed_] { q->TrySend(true); });
  server_->SetLocalResolversChanged([q = local_resolvers_changed_] { q->TrySend(true); });
  Watch<bool>(dns_proxy_changed_, [this](bool) {
    if (server_running_) ReconcileSystemResolver();
  });
  Watch<bool>(local_resolvers_changed_, [this](bool) {
    if (auto refresher = this->context().networks.GetAs<runshared::LocalNetworkFactsRefresher>()) {
      refresher->RefreshLocalNetworkFacts();
    }
  });
}

Component::~Component() {
  server_->StopTunnel();
  server_->Stop();
}

base::Error Component::Start() {
  std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get();
  if (!tunnel) return base::Error::New("tunnel service is unavailable");
  const std::weak_ptr<Component> self = weak_from_this();
  server_->SetTraceNameResolvers(
      [self](const SourceKey& key) {
        std::shared_ptr<Component> c = self.lock();
        return c ? c->ResolveTraceSourceName(key.type, key.id) : key.id;
      },
      [self](const std::string& id) {
        std::shared_ptr<Component> c = self.lock();
        return c ? c->ResolveTraceNodeName(id) : id;
      });
  context().diagnostics.dns.Fill(shared_from_this());
  (void)server_->Start();  // never fails
  server_running_ = true;
  if (std::shared_ptr<SourceResolverManager> m = server_->SourceResolvers()) {
    if (m->network_inventory()) {
      m->network_inventory()->SetService(context().network_inventory.Get());
    }
  }
  if (base::Error err = StartSteps()) {
    Stop();
    return err;
  }
  return {};
}

base::Error Component::StartSteps() {
  const std::weak_ptr<Component> self = weak_from_this();
  if (auto connectivity = context().connectivity.Get()) {
    auto [id, events] = connectivity->Subscribe(true);
    connectivity_.id = id;
    connectivity_.events = events;
    if (!events->Recv()) {
      return base::Error::New("connectivity subscription closed before initial event");
    }
    WatchSubscription(self, connectivity_, &Component::ConnectivityDrained);
  }
  ReconcilePeerNameservers();
  if (auto networks = context().networks.Get()) {
    auto [id, events] = networks->Subscribe(true);
    network_.id = id;
    network_.events = events;
    if (!events->Recv())
      return base::Error::New("network subscription closed before initial event");
    HandleNetworkChange();
    WatchSubscription(self, network_, &Component::NetworkDrained);
  }
  server_->SetTunnelStackProvider([self]() -> std::shared_ptr<TunnelStack> {
    std::shared_ptr<Component> c = self.lock();
    return c ? NewTunnelStack(c->context().tunnel_stack.Get()) : nullptr;
  });
  if (base::Error err = server_->StartTunnel(NewTunnelStack(context().tunnel_stack.Get()))) {
    log().Errorf("Failed to start DNS tunnel server: {}", err);
    return err;
  }
  std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get();
  auto [id, events] = tunnel->Subscribe(true);
  tunnel_.id = id;
  tunnel_.events = events;
  if (!events->Recv()) return base::Error::New("tunnel subscription closed before initial event");
  HandleTunnelChange(false);
  WatchSubscription(self, tunnel_, &Component::TunnelDrained);
  return {};
}

void Component::Stop() {
  if (auto tunnel = context().tunnel.Get(); tunnel && tunnel_.events)
    tunnel->Unsubscribe(tunnel_.id);
  UnwatchSubscription(tunnel_);
  StopSystemResolverRetry();
  if (base::Error err = server_->UnregisterSystemResolver()) {
    log().Errorf("Failed to remove DNS entry: {}", err);
  }
  if (auto c = context().connectivity.Get(); c && connectivity_.events)
    c->Unsubscribe(connectivity_.id);
  UnwatchSubscription(connectivity_);
  if (auto n = context().networks.Get(); n && network_.events) n->Unsubscribe(network_.id);
  UnwatchSubscription(network_);
  server_->StopTunnel();
  if (server_running_) {
    server_->Stop();
    server_running_ = false;
  }
  if (std::shared_ptr<Component> self = weak_from_this().lock()) {
    context().diagnostics.dns.ClearIfMine(self);
  }
}

void Component::Reset() {
  base::MutexLock lock(state_mu_);
  tunnel_interface_address_.clear();
  domain_.clear();
  search_domains_.clear();
}

void Component::GetReport(msg::Report& report) {
  if (!report.tunnel_interface) report.tunnel_interface.emplace();
  base::ReaderLock lock(state_mu_);
  report.tunnel_interface->search_domains = search_domains_;
}

std::string Component::Domain() const {
  base::ReaderLock lock(state_mu_);
  return domain_;
}

std::pair<bool, bool> Component::HandleTunnelInterfaceUpdate(
    const msg::TunnelInterfaceRequest& ti) {
  base::MutexLock lock(state_mu_);
  bool address_changed = false;
  bool changed = false;
  if (ti.address != tunnel_interface_address_) {
    tunnel_interface_address_ = ti.address;
    address_changed = changed = true;
  }
  if (std::string domain = NormalizeDomain(ti.domain); domain != domain_) {
    domain_ = std::move(domain);
    changed = true;
  }
  if (ti.search_domains != search_domains_) {
    search_domains_ = ti.search_domains;
    changed = true;
  }
  return {address_changed, changed};
}

void Component::Update(const msg::Request& request) {
  std::string old_address;
  {
    base::ReaderLock lock(state_mu_);
    old_address = tunnel_interface_address_;
  }
  if (request.tunnel_interface) {
    auto [address_changed, changed] = HandleTunnelInterfaceUpdate(*request.tunnel_interface);
    if (address_changed) {
      log().Debugf("DNS: tunnel interface address changed from {:?} to {:?}", old_address,
                   request.tunnel_interface->address);
    }
  }
  if (request.dns) {
    requested_dns_facts_ = std::make_shared<const msg::DNSFactsRequested>(*request.dns);
    if (auto m = server_->SourceResolvers()) m->SetRequestedDNSFacts(requested_dns_facts_);
    ReconcilePeerNameservers();
  }
  if (request.tunnel_interface && !request.tunnel_interface->address.empty()) {
    const std::string& text = request.tunnel_interface->address;
    base::Result<base::Prefix> prefix = base::ParsePrefix(text);
    if (!prefix.ok()) {
      log().Errorf("DNS: invalid tunnel interface address {:?}: {}", text, prefix.error());
      return;
    }
    base::Result<bool> bound = server_->BindTunnelAddress(*prefix);
    if (!bound.ok()) {
      log().Errorf("DNS: failed to bind tunnel address {}: {}", *prefix, bound.error());
    } else if (*bound) {
      ReconcilePeerNameservers();
    }
  }
}

void Component::ReconcilePeerNameservers() {
  std::shared_ptr<SourceResolverManager> m = server_->SourceResolvers();
  if (!m) return;
  std::string domain = Domain();
  m->SetOrganizationDomain(domain.empty() ? std::string(kDefaultOrganizationDomain) : domain);
  std::map<std::string, std::string> names;
  if (auto catalog = context().node_catalog.Get()) {
    for (const runshared::NodeCatalogEntry& node : catalog->Snapshot().nodes) {
      const std::string id(base::TrimSpace(node.node_id));
      if (id.empty()) continue;
      std::string name(base::TrimSpace(node.fqdn));
      if (name.empty()) name = std::string(base::TrimSpace(node.name));
      if (!name.empty()) names[id] = std::move(name);
    }
  }
  m->SetNodeDNSNames(names);
  m->SetRequestedDNSFacts(requested_dns_facts_);
  std::string reason = "no connectivity service";
  if (auto connectivity = context().connectivity.Get()) {
    connectivity::ResolvedPolicySnapshot snapshot = connectivity->GetResolvedPolicySnapshot();
    if (!snapshot.local_node_id.empty()) {
      m->SetConnectivitySnapshot(snapshot);
      return;
    }
    reason = "no resolved local node";
  }
  m->SetConnectivitySnapshot({});
  log().Debugf("DNS: source-resolver connectivity context reset ({})", reason);
}

void Component::HandleNetworkChange() {
  std::shared_ptr<SourceResolverManager> m = server_->SourceResolvers();
  std::shared_ptr<runshared::NetworkService> networks = context().networks.Get();
  if (m && networks) m->SetLocalNetworkFacts(networks->GetNetworkSnapshot().local_facts);
}

void Component::HandleTunnelChange(bool closed) {
  runshared::TunnelSnapshot snapshot;
  std::shared_ptr<runshared::TunnelService> tunnel = context().tunnel.Get();
  if (tunnel && !closed) snapshot = tunnel->GetTunnelSnapshot();
  {
    base::MutexLock lock(state_mu_);
    tunnel_snapshot_ = snapshot;
  }
  ReconcileSystemResolver();
}

void Component::ConnectivityDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(connectivity_);
    return;
  }
  ReconcilePeerNameservers();
}

void Component::NetworkDrained(bool closed) {
  if (!closed) {
    HandleNetworkChange();
    return;
  }
  UnwatchSubscription(network_);
  if (auto m = server_->SourceResolvers()) m->SetLocalNetworkFacts({});
}

void Component::TunnelDrained(bool closed) {
  if (closed) UnwatchSubscription(tunnel_);
  HandleTunnelChange(closed);
}

void Component::ReconcileSystemResolver() {
  runshared::TunnelSnapshot snapshot;
  {
    base::ReaderLock lock(state_mu_);
    snapshot = tunnel_snapshot_;
  }
  const bool up = snapshot.state == runshared::kTunnelStateUp && snapshot.address.IsValid();
  const bool contains = up && snapshot.address.Contains(kServiceAddr.Addr());
  if (up && !contains) {
    log().Warnf(
        "DNS system resolver deferred: tunnel prefix {} does not contain service address {}",
        snapshot.address, kServiceAddr);
  }
  const bool wanted = contains && server_->DNSProxyReadySnapshot();
  base::Error err =
      wanted ? server_->RegisterSystemResolver() : server_->UnregisterSystemResolver();
  if (err) {
    log().Errorf("Failed to reconcile DNS system resolver: {}", err);
    if (!retry_timer_) {
      const std::uint64_t generation = ++retry_generation_;
      retry_timer_ = clock_->AfterFunc(kReconcileRetry, [weak = weak_from_this(), generation] {
        std::shared_ptr<Component> self = weak.lock();
        if (!self) return;
        self->Post([weak, generation] {
          std::shared_ptr<Component> me = weak.lock();
          if (!me || me->retry_generation_ != generation || !me->retry_timer_) return;
          me->retry_timer_.reset();
          me->ReconcileSystemResolver();
        });
      });
    }
    return;
  }
  StopSystemResolverRetry();
}

void Component::StopSystemResolverRetry() {
  if (retry_timer_) retry_timer_->Stop();
  retry_timer_.reset();
  ++retry_generation_;
}

std::string Component::ResolveTraceSourceName(const std::string& type_in,
                                              const std::string& id_in) const {
  const std::string type(base::TrimSpace(type_in));
  const std::string id(base::TrimSpace(id_in));
  if (type.empty() || type == kSourceAny) return std::string(kSourceAny);
  if (type == kSourceNode && !id.empty()) {
    if (auto catalog = context().node_catalog.Get()) {
      for (const runshared::NodeCatalogEntry& node : catalog->Snapshot().nodes) {
        if (base::TrimSpace(node.node_id) != id) continue;
        if (std::string name(base::TrimSpace(node.name)); !name.empty()) return name;
        break;
      }
    }
  }
  if (!id.empty()) {
    if (auto security = context().security.Get()) {
      std::string name(base::TrimSpace(security->GetSecurityEntityName(type, id)));
      if (!name.empty()) return name;
    }
  }
  return id.empty() ? type : id;
}

std::string Component::ResolveTraceNodeName(const std::string& id_in) const {
  const std::string id(base::TrimSpace(id_in));
  if (id.empty()) return {};
  if (auto catalog = context().node_catalog.Get()) {
    for (const runshared::NodeCatalogEntry& node : catalog->Snapshot().nodes) {
      if (base::TrimSpace(node.node_id) != id) continue;
      if (std::string name(base::TrimSpace(node.name)); !name.empty()) return name;
      break;
    }
  }
  if (auto security = context().security.Get()) {
    std::string name(base::TrimSpace(security->GetSecurityEntityName("node", id)));
    if (!name.empty()) return name;
  }
  return id;
}

void RecoverHostEntry(const std::shared_ptr<platdns::Manager>& manager) {
  if (!manager) return;
  const logging::Logger log = logging::NewLogger("DNS");
  if (base::Error err = manager->Recovery(kServiceAddr)) {
    log.Debugf("DNS crash recovery: {}", err);
    return;
  }
  log.Debugf("DNS crash recovery: completed");
}

std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps) {
  return MakeComponent<Component>(std::move(context), std::move(deps));
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  Dependencies deps;
  deps.dns_manager = platform::DNSManager();
  return NewComponentWith(std::move(context), std::move(deps));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter(
      "DNS", {"NetworkInventory", "WG", "Connectivity", "NodeCatalog", "Security"},
      [](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<ComponentAsync>> {
        return std::shared_ptr<ComponentAsync>(NewComponent(context));
      },
      [] { RecoverHostEntry(platform::DNSManager()); });
}

}  // namespace cv::component::dns
