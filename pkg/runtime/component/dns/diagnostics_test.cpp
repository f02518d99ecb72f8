// The diagnostics snapshots over a started server with the real stages: listeners, relay nodes
// by reason, resolvers with their counts but without their entries, the selectors of a
// resolver's own record, cache clearing and the names added to identifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/component/dns/diagnostics.h"
#include "pkg/runtime/component/dns/diagnostics_testing.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

namespace cv::component::dns::diagnostics_test {
namespace {

using testing::DiagnosticsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.tunnel.state = "up";
    env_.tunnel.interface_name = "corva0";
    env_.tunnel.address = base::MustParsePrefix("100.64.0.7/10");
    runshared::NodeCatalogSnapshot catalog;
    catalog.nodes = {{"relay-1", " Gateway ", "", false, "", false},
                     {"relay-3", "", "", true, "", false},
                     {DiagnosticsServer::kSelf, "Self", "", true, "", false}};
    env_.catalog = catalog;
    env_.security = std::make_shared<testing::TableSecurityNames>(
        std::map<std::string, std::string>{{"net:lab", " Lab Net "}, {"net:office", "Office"}});
  }

  // A question for net:office answered by relay-1: one response cache entry and one learned
  // relay in its resolver.
  void ResolveThroughRelay() {
    const dnsmsg::Message q = testing::Query("db.lab.example.");
    s_.Script({DiagnosticsServer::Answer(q, "10.9.0.5"), {}, true, {}});
    TracedResult r = s_.Manager().ResolveForSourceWithTrace(base::Background(),
                                                            SourceKey{"net", "office"}, q, false);
    ASSERT_TRUE(r.reply.has_value());
    ASSERT_EQ(r.reply->answer.size(), 1u);
  }

  const runshared::DNSSourceResolverSnapshot& Office(const runshared::DNSSnapshot& s) {
    for (const auto& r : s.resolvers.resolvers) {
      if (r.source == "net:office") return r;
    }
    ADD_FAILURE() << "no net:office resolver";
    return s.resolvers.resolvers.front();
  }

  DiagnosticsServer s_;
  DNSDiagnosticsEnvironment env_;
};

TEST_F(DiagnosticsTest, SnapshotWithoutManagerHasEmptyListsAndOperationsAreUnavailable) {
  const runshared::DNSSnapshot snap = BuildDNSSnapshot(*s_.server, env_);
  EXPECT_THAT(snap.status.listen_addrs, ElementsAre("100.100.0.53:53"));
  EXPECT_EQ(snap.status.applier_name, "fake");
  EXPECT_EQ(snap.status.tunnel_state, "up");
  EXPECT_EQ(snap.status.tunnel_address, "100.64.0.7/10");
  EXPECT_THAT(snap.relay_nodes, IsEmpty());
  EXPECT_THAT(snap.resolvers.resolvers, IsEmpty());
  EXPECT_THAT(snap.trace_sources, IsEmpty());
  EXPECT_EQ(snap.effective_resolution.source, "any");
  const base::Json j = snap;
  EXPECT_TRUE(j.at("relayNodes").is_array());
  EXPECT_EQ(BuildDNSResolverSnapshot(*s_.server, env_, "1").error().Message(),
            "diagnostics unavailable");
  EXPECT_EQ(ClearDNSResolverCaches(*s_.server, env_, "all", "all").error().Message(),
            "diagnostics unavailable");
  env_.tunnel = {};
  EXPECT_EQ(BuildDNSSnapshot(*s_.server, env_).status.tunnel_state, "down");
}

TEST_F(DiagnosticsTest, StatusAndRelayNodes) {
  s_.Start();
  Nameserver host;
  host.addr = base::MustParseAddrPort("192.0.2.53:53");
  host.match_domains = {"corp.example"};
  s_.Manager().SetLocalDNSEntries({host});
  runshared::DNSSnapshot snap = BuildDNSSnapshot(*s_.server, env_);
  EXPECT_THAT(snap.status.listen_addrs, ElementsAre("100.100.0.53:53"));
  ASSERT_EQ(snap.status.system_resolvers.size(), 1u);
  EXPECT_EQ(snap.status.system_resolvers[0].addr, "192.0.2.53:53");
  EXPECT_THAT(snap.status.system_resolvers[0].suffixes, ElementsAre("M:corp.example"));

  ASSERT_TRUE(s_.server->BindTunnelAddress(base::MustParsePrefix("100.64.0.7/10")).ok());
  snap = BuildDNSSnapshot(*s_.server, env_);
  EXPECT_THAT(snap.status.listen_addrs, ElementsAre("100.100.0.53:53", "100.64.0.7:53"));

  struct Want {
    std::string id, proxy, reason, name;
    bool self, usable;
  };
  std::vector<Want> got;
  for (const runshared::DNSRelayNodeSnapshot& r : snap.relay_nodes) {
    got.push_back({r.relay_node_id, r.proxy_addr, r.unavailable_reason, r.relay_node_name,
                   r.is_self, r.usable});
    EXPECT_EQ(r.network_name, "Lab Net");
    EXPECT_THAT(r.match_domains, ElementsAre("lab.example."));
  }
  const std::vector<Want> want = {
      {DiagnosticsServer::kSelf, "", "local-node", "Self", true, false},
      {"relay-1", "100.64.0.9:53", "", "Gateway", false, true},
      {"relay-2", "100.64.0.10:53", "peer-unusable", "", false, false},
      // The catalog's own mark wins, the reason stays as computed.
      {"relay-3", "100.64.0.11:53", "no-advertised-resolvers", "", true, false},
      {"relay-x", "", "unknown-peer", "", false, false},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].proxy, want[i].proxy);
    EXPECT_EQ(got[i].reason, want[i].reason);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].self, want[i].self);
    EXPECT_EQ(got[i].usable, want[i].usable);
  }
  // Advertised resolvers by priority, port 0 shown as 53.
  const runshared::DNSRelayNodeSnapshot& relay1 = snap.relay_nodes[1];
  ASSERT_EQ(relay1.resolvers.size(), 2u);
  EXPECT_EQ(relay1.resolvers[0].port, 5353);
  EXPECT_EQ(relay1.resolvers[1].port, 53);
  EXPECT_EQ(relay1.resolvers[1].source, "lan");

  // One trace source per subject, operational once one of its routes is ready.
  ASSERT_EQ(snap.trace_sources.size(), 2u);
  EXPECT_EQ(snap.trace_sources[0].source, "net:idle");
  EXPECT_FALSE(snap.trace_sources[0].operational);
  EXPECT_EQ(snap.trace_sources[1].source, "net:office");
  EXPECT_TRUE(snap.trace_sources[1].operational);
  EXPECT_EQ(snap.trace_sources[1].source_name, "Office");

  EXPECT_EQ(snap.effective_resolution.source, "node:node-self");
  EXPECT_EQ(snap.effective_resolution.source_name, "Self");
  ASSERT_EQ(snap.effective_resolution.system_upstreams.size(), 1u);
  EXPECT_EQ(snap.effective_resolution.system_upstreams[0].endpoint, "192.0.2.53:53");

  // Without facts the list is empty, not absent.
  s_.Manager().SetRequestedDNSFacts(nullptr);
  const base::Json j = BuildDNSSnapshot(*s_.server, env_);
  EXPECT_EQ(j.at("relayNodes"), base::Json::array());
}

TEST_F(DiagnosticsTest, InventoryZonesInTheMirrorsOrderWithNames) {
  NetworkInventoryViewDiagnostic view{{"relay-1", "t-1"},
                                      3,
                                      9,
                                      base::Time::FromUnix(100, 0),
                                      base::Time::FromUnix(1000, 0),
                                      true,
                                      false,
                                      ""};
  NetworkInventoryViewDiagnostic failed{{"relay-2", "t-2"}, 0, 0, {}, {}, false, true,
                                        "refresh_failed"};
  DiagnosticsServer s({{"lab", "lan.example", {view, failed}}, {"attic", "attic.example", {}}});
  s.Start();
  const runshared::DNSSnapshot snap = BuildDNSSnapshot(*s.server, env_);
  ASSERT_EQ(snap.network_inventory.size(), 2u);
  const runshared::DNSNetworkInventoryZoneSnapshot& lab = snap.network_inventory[0];
  EXPECT_EQ(lab.network_id, "lab");
  EXPECT_EQ(lab.network_name, "Lab Net");
  EXPECT_EQ(lab.domain, "lan.example");
  ASSERT_EQ(lab.views.size(), 2u);
  EXPECT_EQ(lab.views[0], (runshared::DNSNetworkInventoryViewSnapshot{
                              "relay-1", "Gateway", "t-1", 3, 9, base::Time::FromUnix(100, 0),
                              base::Time::FromUnix(1000, 0), true, false, ""}));
  EXPECT_EQ(lab.views[1].last_error, "refresh_failed");
  EXPECT_TRUE(lab.views[1].refreshing);
  EXPECT_EQ(snap.network_inventory[1].network_id, "attic");
}

TEST_F(DiagnosticsTest, ResolversCarryCountsButNotEntries) {
  s_.Start();
  ResolveThroughRelay();
  const runshared::DNSSnapshot snap = BuildDNSSnapshot(*s_.server, env_);
  ASSERT_EQ(snap.resolvers.resolvers.size(), 2u);
  EXPECT_EQ(snap.resolvers.resolvers[0].source, "any");
  EXPECT_EQ(snap.resolvers.resolvers[0].implementation, "local");
  const runshared::DNSSourceResolverSnapshot& office = Office(snap);
  EXPECT_EQ(office.implementation, "peers");
  EXPECT_EQ(office.source_name, "Office");
  EXPECT_EQ(office.next_resolver, "any");
  EXPECT_EQ(office.next_resolver_impl, "local");
  EXPECT_EQ(office.response_cache_entry_count, 1);
  EXPECT_EQ(office.network_inventory_cache_entry_count, 0);
  EXPECT_EQ(office.adaptive_cache_entry_count, 1);
  EXPECT_THAT(office.cached_queries, IsEmpty());
  EXPECT_THAT(office.adaptive_cache, IsEmpty());
  ASSERT_EQ(office.upstreams.size(), 1u);
  EXPECT_EQ(office.upstreams[0].kind, "remote-relay");
  EXPECT_EQ(office.upstreams[0].endpoint, "100.64.0.9:53");
  EXPECT_EQ(office.upstreams[0].relay_node_name, "Gateway");
  EXPECT_EQ(office.upstreams[0].network_name, "Lab Net");
  EXPECT_EQ(office.upstreams[0].allowed_prefix_count, 1);
  const base::Json j = snap;
  for (const base::Json& r : j.at("resolvers").at("resolvers")) {
    EXPECT_FALSE(r.contains("cachedQueries"));
    EXPECT_FALSE(r.contains("adaptiveCache"));
    EXPECT_TRUE(r.contains("responseCacheEntryCount"));
  }
}

TEST_F(DiagnosticsTest, ResolverSelectors) {
  s_.Start();
  ResolveThroughRelay();
  const std::uint64_t office_id = Office(BuildDNSSnapshot(*s_.server, env_)).id;
  struct Case {
    std::string selector;
    std::string want_source;  // empty: the error below
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {" " + std::to_string(office_id) + " ", "net:office", ""},
      {"NET:Office", "net:office", ""},
      {"ANY", "any", ""},
      {"12x", "", "DNS resolver not found: \"12x\""},
      {"99", "", "DNS resolver not found: \"99\""},
      {"  ", "", "DNS resolver selector is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    base::Result<runshared::DNSSourceResolverSnapshot> r =
        BuildDNSResolverSnapshot(*s_.server, env_, c.selector);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->source, c.want_source);
  }
  // The resolver's own record carries its entries, with names.
  base::Result<runshared::DNSSourceResolverSnapshot> office =
      BuildDNSResolverSnapshot(*s_.server, env_, "net:office");
  ASSERT_TRUE(office.ok());
  ASSERT_EQ(office->cached_queries.size(), 1u);
  EXPECT_EQ(office->cached_queries[0].query_key, "db.lab.example.|1|1");
  EXPECT_FALSE(office->cached_queries[0].network_inventory);
  ASSERT_EQ(office->adaptive_cache.size(), 1u);
  ASSERT_TRUE(office->adaptive_cache[0].preferred_proxy.has_value());
  EXPECT_EQ(office->adaptive_cache[0].preferred_proxy->relay_node_id, "relay-1");
  EXPECT_EQ(office->adaptive_cache[0].preferred_proxy->relay_node_name, "Gateway");
  EXPECT_EQ(office->adaptive_cache[0].preferred_proxy->network_name, "Lab Net");
}

TEST_F(DiagnosticsTest, CacheClearing) {
  s_.Start();
  ResolveThroughRelay();
  struct Case {
    std::string selector, target;
    std::int64_t response, adaptive;
    std::string error;
  };
  // In order: each row sees what the rows before it left.
  const std::vector<Case> cases = {
      {"all", "Cache", 0, 0, ""},  // the target is compared exactly: nothing cleared
      {"99", "all", 0, 0, "resolver \"99\" not found"},
      {"net:nowhere", "cache", 0, 0, "resolver \"net:nowhere\" not found"},
      {"NET:OFFICE", "adaptive-cache", 0, 1, ""},
      {"ALL", "all", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector + " " + c.target);
    base::Result<runshared::DNSCacheClearResult> r =
        ClearDNSResolverCaches(*s_.server, env_, c.selector, c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->response_cache_cleared, c.response);
    EXPECT_EQ(r->adaptive_cache_cleared, c.adaptive);
  }
  for (const auto& r : BuildDNSSnapshot(*s_.server, env_).resolvers.resolvers) {
    EXPECT_EQ(r.response_cache_entry_count, 0) << r.source;
    EXPECT_EQ(r.network_inventory_cache_entry_count, 0) << r.source;
    EXPECT_EQ(r.adaptive_cache_entry_count, 0) << r.source;
  }
}

}  // namespace
}  // namespace cv::component::dns::diagnostics_test
