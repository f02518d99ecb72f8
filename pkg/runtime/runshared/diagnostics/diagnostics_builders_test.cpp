// The builders of the firewall, NAT, masquerading, routing, security and network diagnostics.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/runshared/diagnostics/discovered_networks.h"
#include "pkg/runtime/runshared/diagnostics/masquerading_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/nat_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/route_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/security_diagnostics.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/security/address.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_builder.h"

namespace cv::runshared {
namespace {

namespace cn = connectivity;

// Names every "node" and "net" entity "<type> <id>"; other words are unknown.
class FakeSecurityNames : public SecurityDiagnosticsService {
 public:
  std::string GetSecurityEntityName(const std::string& type, const std::string& id) const override {
    return type == "node" || type == "net" ? "  " + type + " " + id + " " : "";
  }
  base::Result<SecurityPoliciesSnapshot> GetSecurityPolicies() const override {
    return SecurityPoliciesSnapshot{};
  }
};

security::PolicyRef NewPolicy(std::string id, std::string connectivity_class) {
  auto policy = std::make_shared<security::Policy>();
  policy->id = std::move(id);
  policy->src.entity = security::NewAddress("10.0.0.1");
  policy->dst.entity = security::NewAddress("10.0.0.2");
  policy->connectivity_class = std::move(connectivity_class);
  return policy;
}

TEST(SecurityDiagnosticsTest, PoliciesKeepManifestPlaceAndStatus) {
  EXPECT_EQ(base::Json(BuildSecurityPoliciesSnapshot(nullptr)).dump(), R"({"policies":null})");
  security::Manifest empty;
  EXPECT_EQ(base::Json(BuildSecurityPoliciesSnapshot(&empty)).dump(), R"({"policies":[]})");

  security::ManifestBuilder m;
  const security::PolicyRef inactive = NewPolicy("p0", "selectable");
  const security::PolicyRef active = NewPolicy("p1", "weird");
  m.fields().policies = security::Policies({inactive, active});
  m.fields().active_policies = security::Policies({active});
  const SecurityPoliciesSnapshot got = BuildSecurityPoliciesSnapshot(&m.manifest());
  ASSERT_TRUE(got.policies && got.policies->size() == 2);
  struct Case {
    std::int64_t index;
    const char* id;
    const char* status;
    const char* connectivity_class;
  };
  const Case want[] = {{0, "p0", "inactive", "selectable"}, {1, "p1", "active", "permanent"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].id);
    const SecurityPolicy& p = (*got.policies)[i];
    EXPECT_EQ(p.index, want[i].index);
    EXPECT_EQ(p.id, want[i].id);
    EXPECT_EQ(p.status, want[i].status);
    EXPECT_EQ(p.connectivity_class, want[i].connectivity_class);
    EXPECT_EQ(p.source, "addr:10.0.0.1");
  }
}

cn::ResolvedPolicyRoute Route(std::string id, std::string src, std::string dst) {
  cn::ResolvedPolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.availability = "available";
  r.connectivity_class = "permanent";
  return r;
}

TEST(SecurityDiagnosticsTest, RoutesDirectionSubjectStatusOrderAndIndex) {
  cn::ResolvedPolicySnapshot s;
  s.generation = 9;
  s.local_node_id = "me";
  struct Case {
    cn::ResolvedPolicyRoute route;
    const char* want_direction;
    const char* want_status;
    const char* want_activation;
  };
  std::vector<Case> cases = {
      {Route("r-unknown", "a", "b"), "unknown", "inactive", "inactive"},
      {Route("r-local", "me", "me"), "local", "inactive", "inactive"},
      {Route("r-in", "peer", "me"), "inbound", "inactive", "inactive"},
      {Route("r-out-b", "me", "peer"), "outbound", "inactive", "inactive"},
      {Route("r-out-a", "me", "peer"), "outbound", "inactive", "inactive"},
  };
  cases[0].route.availability = "blocked";
  cases[0].want_status = "blocked";
  cases[1].route.active = true;
  cases[1].want_status = "permanent";
  cases[1].want_activation = "active";
  cases[2].route.connectivity_class = "selectable";
  cases[2].route.active = true;
  cases[2].want_status = "active";
  cases[2].want_activation = "active";
  cases[3].route.connectivity_class = "selectable";
  cases[3].want_status = "available";
  cases[4].route.availability = "strange";
  cases[4].route.active = true;
  cases[4].want_status = "unknown";
  cases[4].route.src = {" net ", " n1 "};
  cases[4].route.dst = {"", " n2"};
  for (const Case& c : cases) s.routes.push_back(c.route);
  const FakeSecurityNames names;
  const SecurityRoutesSnapshot got = BuildSecurityRoutesSnapshot(s, &names);
  ASSERT_EQ(got.routes.size(), cases.size());
  EXPECT_EQ(got.generation, 9u);
  const char* want_order[] = {"r-out-a", "r-out-b", "r-in", "r-local", "r-unknown"};
  for (std::size_t i = 0; i < got.routes.size(); ++i) {
    const SecurityRoute& r = got.routes[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.id, want_order[i]);
    EXPECT_EQ(r.index, static_cast<std::int64_t>(i));
    const Case& c = *std::find_if(cases.begin(), cases.end(),
                                  [&](const Case& k) { return k.route.id == r.id; });
    EXPECT_EQ(r.direction, c.want_direction);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.activation, c.want_activation);
  }
  const SecurityRoute& a = got.routes[0];
  EXPECT_EQ(a.source, "net:n1");
  EXPECT_EQ(a.destination, "n2");
  EXPECT_EQ(a.source_name, "net  n1");  // the id is passed as given, the result trimmed
  EXPECT_EQ(a.source_node_name, "node me");
  EXPECT_EQ(a.destination_name, "");  // no type word, no name
  EXPECT_EQ(base::Json(a)["sourcePrefixes"].dump(), "[]");
  EXPECT_FALSE(base::Json(a).contains("packetSourcePrefixes"));
  EXPECT_EQ(BuildSecurityRoutesSnapshot(s, nullptr).routes[0].source_node_name, "");
}

// A resolved policy with this node "me" and peers p1 (100.64.0.1), p2 (100.64.0.2).
cn::ResolvedPolicySnapshot RoutingPolicy() {
  cn::ResolvedPolicySnapshot s;
  s.local_node_id = "me";
  for (const char* id : {"p1", "p2"}) {
    cn::ResolvedPeer peer;
    peer.node_id = id;
    peer.address = base::MustParseAddr(std::string("100.64.0.") + (id[1]));
    s.peers.push_back(peer);
  }
  return s;
}

cn::ResolvedPolicyRoute NetRoute(std::string id, std::string peer, std::string prefix,
                                 bool operational) {
  cn::ResolvedPolicyRoute r = Route(std::move(id), "me", peer);
  r.dst = {"net", "n1"};
  r.next_hop_peer_id = std::move(peer);
  r.dst_prefixes = {base::MustParsePrefix(prefix)};
  r.policy_validity = "valid";
  r.intent.permanent_route = true;
  r.operational_state = operational ? "ready" : "inactive";
  return r;
}

TEST(RouteDiagnosticsTest, OwnersOfIncludedRoutes) {
  cn::ResolvedPolicySnapshot policy = RoutingPolicy();
  policy.routes = {NetRoute("r1", "p2", "192.168.1.7/24", true)};
  NodeCatalogSnapshot catalog;
  catalog.nodes = {{"p1", " One ", "100.64.0.1", false, "", false},
                   {"p2", "Two", "100.64.0.2", false, "", false},
                   {"p9", "Nine", "::ffff:100.64.0.9", false, "", false},
                   {"pa", "Also nine", "100.64.0.9", false, "", false}};
  struct Case {
    const char* name;
    platrt::IncludedRouteSnapshot route;
    const char* want_id;
    const char* want_name;
  };
  const Case cases[] = {
      {"owner by route", {"192.168.1.0/24", "corva0", "100.64.0.2"}, "p2", "Two"},
      {"next hop fallback", {"10.9.0.0/16", "corva0", "100.64.0.1"}, "p1", "One"},
      {"smallest id of an address", {"10.9.0.0/16", "corva0", "100.64.0.9"}, "p9", "Nine"},
      {"no owner", {"10.9.0.0/16", "corva0", "100.64.0.77"}, "", ""},
      {"no next hop", {"10.9.0.0/16", "corva0", ""}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoutesSnapshot got = BuildRoutesSnapshot({{c.route}, {}}, catalog, policy, "");
    ASSERT_EQ(got.included.size(), 1u);
    EXPECT_EQ(got.included[0].peer_node_id, c.want_id);
    EXPECT_EQ(got.included[0].peer_node_name, c.want_name);
    if (*c.want_id == '\0') {
      EXPECT_EQ(base::Json(got.included[0]).dump().find("peerNode"), std::string::npos);
    }
  }
  // Two routes give one key: the smaller node id owns it, whatever the route order.
  policy.routes = {NetRoute("r2", "p2", "10.1.0.0/16", true),
                   NetRoute("r1", "p1", "10.1.0.0/16", true)};
  policy.peers[1].address = base::MustParseAddr("100.64.0.1");
  const RoutesSnapshot shared =
      BuildRoutesSnapshot({{{"10.1.0.0/16", "corva0", "100.64.0.1"}}, {}}, catalog, policy, "");
  EXPECT_EQ(shared.included[0].peer_node_id, "p1");
}

TEST(RouteDiagnosticsTest, MaskedRoutesByCandidate) {
  const platrt::RoutesSnapshot carried{{{"192.168.1.0/24", "corva0", "100.64.0.2"}}, {}};
  auto masked_with = [&](auto change) {
    cn::ResolvedPolicySnapshot policy = RoutingPolicy();
    cn::ResolvedPolicyRoute s = NetRoute("s", "p2", "192.168.1.0/24", true);
    cn::ResolvedPolicyRoute r = NetRoute("r", "p1", "192.168.1.9/24", false);
    r.availability = "available";
    r.suppressed_by_route_ids = {"s"};
    change(r, s);
    policy.routes = {s, r};
    return base::Json(BuildRoutesSnapshot(carried, {}, policy, "").masked_included).dump();
  };
  const std::string one =
      R"([{"destination":"192.168.1.0/24","nextHop":"100.64.0.1","peerNodeId":"p1"}])";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  using R = cn::ResolvedPolicyRoute;
  const Case cases[] = {
      {"masked", masked_with([](R&, R&) {}), one},
      {"blocked and blocked", masked_with([](R& r, R&) {
         r.policy_validity = "blocked";
         r.availability = "blocked";
       }),
       one},
      {"valid but blocked", masked_with([](R& r, R&) { r.availability = "blocked"; }), "[]"},
      {"not inactive", masked_with([](R& r, R&) { r.operational_state = "waitingForPeer"; }), "[]"},
      {"names no route", masked_with([](R& r, R&) { r.suppressed_by_route_ids.clear(); }), "[]"},
      {"suppressor unknown", masked_with([](R& r, R&) { r.suppressed_by_route_ids = {"x"}; }),
       "[]"},
      {"suppressor not operational",
       masked_with([](R&, R& s) { s.operational_state = "inactive"; }), "[]"},
      {"no shared prefix",
       masked_with([](R& r, R&) { r.dst_prefixes = {base::MustParsePrefix("10.0.0.0/8")}; }), "[]"},
      {"host lacks the suppressor", masked_with([](R&, R& s) { s.next_hop_peer_id = "p1"; }), "[]"},
      {"next hop is this node", masked_with([](R& r, R&) { r.next_hop_peer_id = "me"; }), "[]"},
      {"duplicate prefixes once", masked_with([](R& r, R&) {
         r.dst_prefixes.push_back(base::MustParsePrefix("192.168.1.1/24"));
       }),
       one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(base::Json(BuildRoutesSnapshot({}, {}, {}, "")).dump(),
            R"({"included":[],"excluded":[]})");
}

TEST(MasqueradingDiagnosticsTest, DerivedRulesSkipIPv6AndInvalidPrefixesWithAWarning) {
  cn::ResolvedPolicySnapshot s;
  s.local_node_id = "me";
  cn::ResolvedPolicyRoute in = Route("in", "peer", "me");
  in.dst = {"net", "n1"};
  in.policy_validity = "valid";
  in.intent.permanent_route = true;
  in.operational_state = "ready";
  in.packet_dst_prefixes = {base::MustParsePrefix("192.168.1.9/24"),
                            base::MustParsePrefix("fd00::1/64"), base::Prefix(),
                            base::MustParsePrefix("192.168.1.0/24")};
  cn::ResolvedPolicyRoute own = in;
  own.src_node_id = "me";
  own.packet_dst_prefixes = {base::MustParsePrefix("10.0.0.0/8")};
  s.routes = {in, own};
  const DerivedMasqueradingRules got = DeriveMasqueradingRules(s, true);
  ASSERT_EQ(got.rules.size(), 1u);
  EXPECT_EQ(got.rules[0].String(), "<tunnel> -> 192.168.1.0/24 (destination-side)");
  EXPECT_EQ(got.warnings, (std::vector<std::string>{
                              "Skipping IPv6 masquerading destination prefix \"fd00::/64\"",
                              "Skipping IPv6 masquerading destination prefix \"invalid Prefix\""}));
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(DeriveMasqueradingRules(s, false).rules.empty());

  const MasqueradingSnapshot record = BuildMasqueradingSnapshot(true, got.rules, "", std::nullopt);
  EXPECT_EQ(
      base::Json(record).dump(),
      R"({"supported":true,"ruleCount":1,"sourceSideRuleCount":0,"destinationSideRuleCount":1,)"
      R"("rules":[{"source":"<tunnel>","destination":"192.168.1.0/24","natSide":"destination"}]})");
}

// Records the calls it gets and answers what it is told.
class FakeNAT : public OutboundNATDiagnosticsService, public InboundNATDiagnosticsService {
 public:
  base::Result<std::vector<OutboundNATRule>> GetOutboundNATRules() override {
    calls.push_back("outbound");
    if (outbound_error) return outbound_error;
    return std::vector<OutboundNATRule>{{"100.64.0.0/10", "192.168.1.0/24", "192.168.1.2"}};
  }
  base::Result<std::vector<InboundNATRule>> GetInboundNATRules() override {
    calls.push_back("inbound");
    return std::vector<InboundNATRule>{};
  }
  base::Error outbound_error;
  std::vector<std::string> calls;
};

TEST(NATDiagnosticsTest, QueryOrder) {
  struct Case {
    const char* name;
    bool disabled;
    bool outbound;
    bool inbound;
    base::Error outbound_error;
    std::string want;
    std::vector<std::string> want_calls;
  };
  const Case cases[] = {
      {"disabled before an empty slot", true, false, false, {}, "NAT disabled", {}},
      {"an empty slot", false, true, false, {}, "diagnostics unavailable", {}},
      {"outbound failure ends the query",
       false,
       true,
       true,
       base::Error::New("boom"),
       "boom",
       {"outbound"}},
      {"both",
       false,
       true,
       true,
       {},
       R"({"outbound":[{"source":"100.64.0.0/10","destination":"192.168.1.0/24","translatedSource":"192.168.1.2"}],"inbound":[]})",
       {"outbound", "inbound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNAT fake;
    fake.outbound_error = c.outbound_error;
    base::Result<NATRulesSnapshot> got =
        QueryNATRules(c.disabled, c.outbound ? &fake : nullptr, c.inbound ? &fake : nullptr);
    EXPECT_EQ(got.ok() ? base::Json(*got).dump() : got.error().Message(), c.want);
    EXPECT_EQ(fake.calls, c.want_calls);
  }
  EXPECT_TRUE(QueryNATRules(true, nullptr, nullptr).error().Is(ErrNATDisabled));
}

TEST(NATDiagnosticsTest, OutboundOrder) {
  std::vector<OutboundNATRule> rules = {{"10.0.0.0/8", "b", "10.0.0.9"},
                                        {"fd00::/8", "a", "fd00::1"},
                                        {"10.0.0.0/8", "a", "10.0.0.10"},
                                        {"10.0.0.0/8", "a", "10.0.0.9"},
                                        {"9.0.0.0/8", "z", "9.0.0.1"}};
  SortOutboundNATRules(rules);
  std::vector<std::string> got;
  for (const auto& r : rules)
    got.push_back(r.source + " " + r.destination + " " + r.translated_source);
  EXPECT_EQ(got, (std::vector<std::string>{"9.0.0.0/8 z 9.0.0.1", "10.0.0.0/8 a 10.0.0.9",
                                           "10.0.0.0/8 a 10.0.0.10", "10.0.0.0/8 b 10.0.0.9",
                                           "fd00::/8 a fd00::1"}));
}

TEST(DiscoveredNetworksTest, FromTheHostSnapshot) {
  platnet::Snapshot host;
  EXPECT_EQ(base::Json(BuildDiscoveredNetworkFacts(host)).dump(),
            R"({"interfaces":null,"defaultRoute":{"isOSDefault":false}})");
  platnet::Interface lan;
  lan.name = "lan0";
  lan.index = 3;
  lan.kind = "physical";
  lan.is_up = lan.is_running = true;
  lan.addresses = {base::MustParsePrefix("192.168.1.20/24")};
  lan.gateways = {{base::MustParseAddr("192.168.1.1"), ""}};
  lan.metrics = {100, 200, 800, 1600};
  host.interfaces = {lan};
  host.os_default_route.target = base::MustParseAddr("1.1.1.1");  // not found: left out
  EXPECT_EQ(
      base::Json(BuildDiscoveredNetworkFacts(host)).dump(),
      R"({"interfaces":[{"name":"lan0","index":3,"kind":"physical","isUp":true,"isRunning":true,)"
      R"("isLoopback":false,"isInternal":false,"isVirtual":false,"addresses":["192.168.1.20/24"],)"
      R"("gateways":[{"address":"192.168.1.1"}],"metrics":{"rxBps":800,"txBps":1600}}],)"
      R"("defaultRoute":{"isOSDefault":false}})");
}

}  // namespace
}  // namespace cv::runshared
