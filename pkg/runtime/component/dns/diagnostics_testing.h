// A server for the diagnostics tests: the real stages on a manual clock, a host DNS manager that
// records, relay exchanges the test scripts (recording into a trace collector of the context
// the way the requester's relay exchange does), and a policy with this node, relaying peers
// in several states and the controller's DNS facts for them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/dns/diagnostics.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/relay_trace_collector.h"
#include "pkg/runtime/component/dns/resolver_stages.h"
#include "pkg/runtime/component/dns/server.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::component::dns::testing {

// Names of nets and nodes from a table; "" for the rest.
class TableSecurityNames final : public runshared::SecurityDiagnosticsService {
 public:
  explicit TableSecurityNames(std::map<std::string, std::string> names)
      : names_(std::move(names)) {}
  std::string GetSecurityEntityName(const std::string& type, const std::string& id) const override {
    auto it = names_.find(type + ":" + id);
    return it == names_.end() ? "" : it->second;
  }
  base::Result<runshared::SecurityPoliciesSnapshot> GetSecurityPolicies() const override {
    return runshared::SecurityPoliciesSnapshot{};
  }

 private:
  std::map<std::string, std::string> names_;
};

// What one scripted relay exchange does: the reply (none with error), the relay trace it
// carries (recorded when a collector is present, as the real exchange does).
struct ScriptedRelayExchange {
  std::optional<dnsmsg::Message> reply;
  base::Error error;
  bool trace_present = true;
  DNSRelayTraceMetadata trace;
};

// The real stages but for an inventory that only shows the zones it was given.
class StagesWithZones final : public ResolverStages {
 public:
  explicit StagesWithZones(std::vector<NetworkInventoryZoneDiagnostic> zones)
      : zones_(std::move(zones)) {}
  std::shared_ptr<DNSRecordStore> NewRecordStore() override { return real_->NewRecordStore(); }
  std::shared_ptr<DNSResponseCache> NewResponseCache(std::size_t capacity) override {
    return real_->NewResponseCache(capacity);
  }
  std::shared_ptr<NameserverStore> NewSimpleNameserverStore() override {
    return real_->NewSimpleNameserverStore();
  }
  std::shared_ptr<NameserverStore> NewAdaptiveNameserverStore(
      std::string name, std::size_t learned_names, NameserverExchange exchange) override {
    return real_->NewAdaptiveNameserverStore(std::move(name), learned_names, std::move(exchange));
  }
  std::shared_ptr<NetworkInventoryResolver> NewNetworkInventoryResolver() override {
    return std::make_shared<Zones>(zones_);
  }
  NameserverExchange PlainExchange() override { return real_->PlainExchange(); }

 private:
  class Zones final : public NetworkInventoryResolver {
   public:
    explicit Zones(std::vector<NetworkInventoryZoneDiagnostic> zones) : zones_(std::move(zones)) {}
    void SetService(std::shared_ptr<runshared::NetworkInventoryService>) override {}
    void Reconcile(const connectivity::ResolvedPolicySnapshot&) override {}
    void Close() override {}
    std::vector<NetworkInventoryZoneDiagnostic> Snapshot() const override { return zones_; }
    std::optional<RouteInventoryView> RouteView(
        const connectivity::ResolvedPolicyRoute&) const override {
      return std::nullopt;
    }
    bool CanUseResponseCache(const dnsmsg::Message&, const SourceResolverContext&) const override {
      return false;
    }
    InventoryResult Resolve(const base::Context&, const dnsmsg::Message&, QueryTrace*,
                            const SourceResolverContext&) override {
      return {};
    }

   private:
    const std::vector<NetworkInventoryZoneDiagnostic> zones_;
  };

  const std::shared_ptr<ResolverStages> real_ = NewResolverStages();
  const std::vector<NetworkInventoryZoneDiagnostic> zones_;
};

class DiagnosticsServer {
 public:
  static constexpr const char* kSelf = "node-self";

  // With zones, an inventory that shows them in place of the mirror.
  explicit DiagnosticsServer(std::vector<NetworkInventoryZoneDiagnostic> zones = {}) {
    ServerOptions o;
    o.stages =
        zones.empty() ? NewResolverStages() : std::make_shared<StagesWithZones>(std::move(zones));
    o.relay = std::make_shared<ScriptedRelay>();
    o.dns_manager = std::make_shared<FakeDNSManager>();
    o.removal_pause = {};
    server = std::make_shared<DNS>(std::move(o));
  }
  ~DiagnosticsServer() { server->Stop(); }

  // Starts the server with the policy and facts below and the scripted exchange.
  void Start() {
    (void)server->Start();  // never fails
    Manager().SetRelayExchange([this](const base::Context& ctx, const dnsmsg::Message& q,
                                      const Nameserver& ns) { return Exchange(ctx, q, ns); });
    Manager().SetOrganizationDomain("corp.example");
    Manager().SetRequestedDNSFacts(facts);
    Manager().SetConnectivitySnapshot(policy);
  }
  SourceResolverManager& Manager() { return *server->SourceResolvers(); }

  // relay-1 relays "lab" (10.9.0.0/16) for net:office and is up; relay-2 is down; relay-3 is
  // up and advertises no resolvers; relay-x is no peer; this node's own fact.
  static connectivity::ResolvedPolicySnapshot Policy() {
    connectivity::ResolvedPolicySnapshot s;
    s.local_node_id = kSelf;
    s.local_address = base::MustParseAddr("100.64.0.7");
    s.peers = {RelayPeer("relay-1", "100.64.0.9", true), RelayPeer("relay-2", "100.64.0.10", false),
               RelayPeer("relay-3", "100.64.0.11", true)};
    connectivity::ResolvedPolicyRoute office = LabRoute("office");
    connectivity::ResolvedPolicyRoute office_waiting = office;
    office_waiting.operational_state = "waitingForPeer";
    connectivity::ResolvedPolicyRoute idle = LabRoute("idle");
    idle.operational_state = "waitingForPeer";
    s.routes = {office_waiting, office, idle};
    return s;
  }
  static std::shared_ptr<msg::DNSFactsRequested> Facts() {
    auto facts = std::make_shared<msg::DNSFactsRequested>();
    auto fact = [](const std::string& node, const std::string& net, bool resolvers) {
      msg::DNSFactRequested f;
      f.node.serial = node;
      f.network.id = net;
      if (resolvers) {
        f.resolvers = std::vector<msg::DNSResolver>{{"10.9.0.53", 0, {}, " lan ", {}, 2},
                                                    {"10.9.0.54", 5353, {"udp"}, "", {}, 1}};
      }
      f.match_domains = {"Lab.Example", "lab.example."};
      return f;
    };
    facts->facts = std::vector<msg::DNSFactRequested>{
        fact("relay-2", "lab", true), fact("relay-1", "lab", true), fact("relay-3", "lab", false),
        fact(kSelf, "lab", true), fact("relay-x", "lab", true)};
    return facts;
  }

  // An A answer for the question with the address.
  static dnsmsg::Message Answer(const dnsmsg::Message& q, const std::string& address) {
    return testing::Answer(q, address);
  }

  void Script(ScriptedRelayExchange next) {
    std::lock_guard lock(mu_);
    script_ = std::move(next);
  }
  int exchanges() {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  // Whether the last exchange's context had ended when it began.
  bool last_context_ended() {
    std::lock_guard lock(mu_);
    return last_context_ended_;
  }

  std::shared_ptr<DNS> server;
  connectivity::ResolvedPolicySnapshot policy = Policy();
  std::shared_ptr<msg::DNSFactsRequested> facts = Facts();

 private:
  static connectivity::ResolvedPeer RelayPeer(const std::string& id, const std::string& addr,
                                              bool up) {
    connectivity::ResolvedPeer p;
    p.node_id = id;
    p.address = base::MustParseAddr(addr);
    p.tunnel_configured = true;
    p.link_state = up ? "up" : "down";
    p.requirement.permanent_route = true;
    return p;
  }
  static connectivity::ResolvedPolicyRoute LabRoute(const std::string& src_net) {
    connectivity::ResolvedPolicyRoute r;
    r.src_node_id = kSelf;
    r.dst_node_id = "relay-1";
    r.next_hop_peer_id = "relay-1";
    r.src = {"net", src_net};
    r.dst = {"net", "lab"};
    r.destination_network_name = "Lab Route Name";
    r.src_prefixes = {base::MustParsePrefix("192.168.10.0/24")};
    r.dst_prefixes = {base::MustParsePrefix("10.9.0.0/16")};
    r.intent.permanent_route = true;
    r.policy_validity = "valid";
    r.operational_state = "ready";
    return r;
  }

  ExchangeResult Exchange(const base::Context& ctx, const dnsmsg::Message& q,
                          const Nameserver& ns) {
    ScriptedRelayExchange s;
    {
      std::lock_guard lock(mu_);
      ++exchanges_;
      last_context_ended_ = static_cast<bool>(ctx.Err());
      s = script_;
    }
    ExchangeResult r{s.reply, NameserverLabel(ns), s.error};
    if (r.reply) r.reply->header.id = q.header.id;
    if (DNSDiagnosticTraceCollector* c = DNSTraceCollectorFrom(ctx)) {
      c->RecordRelay(s.trace, s.trace_present && !s.error, ns, s.error);
    }
    return r;
  }

  std::mutex mu_;
  ScriptedRelayExchange script_;
  int exchanges_ = 0;
  bool last_context_ended_ = false;
};

}  // namespace cv::component::dns::testing
