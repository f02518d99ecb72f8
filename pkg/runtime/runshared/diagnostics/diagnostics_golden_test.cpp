// The JSON forms of the diagnostics records against the files in testdata: each record once
// with every field set and once empty, and each file read back into an equal record. Run with
// CV_WRITE_GOLDEN=1 to write the files from the records instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::runshared {
namespace {

namespace fs = std::filesystem;

const base::Time kGoldenTime =
    base::Time::FromUnix(1714557600, 250000000);  // 2024-05-01T10:00:00.25Z

fs::path GoldenPath(const std::string& name) {
  return fs::path(__FILE__).parent_path() / "testdata" / (name + ".json");
}

template <class T>
void ExpectGolden(const std::string& name, const T& record) {
  SCOPED_TRACE(name);
  const std::string text = base::Json(record).dump(2) + "\n";
  if (std::getenv("CV_WRITE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name)) << text;
    return;
  }
  std::ifstream file(GoldenPath(name));
  ASSERT_TRUE(file.good()) << GoldenPath(name);
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(text, want.str());
  base::Result<T> back = base::Decode<T>(base::Json::parse(want.str()));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(*back == record);
}

DNSAdvertisedResolverSnapshot Advertised() {
  return {"192.168.10.53", 53, {"udp", "tcp"}, "dhcp", 10, {"corp.example."}};
}

DNSSourceUpstreamSnapshot RelayUpstream() {
  return {"remote-relay",
          "100.64.0.7:53",
          "node-7",
          "Branch",
          "net-1",
          "Office LAN",
          {"udp", "tcp"},
          {"corp.example."},
          {"corp.example."},
          {"10.in-addr.arpa."},
          2,
          {Advertised()}};
}

DNSSourceNetworkZoneSnapshot Zone() {
  return {"net-1", "Office LAN", "office.corva.", {{"node-7", "Branch", "tgt-1"}}, 3, 42};
}

DNSProxyReference Proxy() { return {"node-7", "Branch", "net-1", "Office LAN", "100.64.0.7:53"}; }

DNSSourceResolverSnapshot ResolverWithDetails() {
  DNSSourceResolverSnapshot r;
  r.id = 2;
  r.source = "net:net-1";
  r.source_name = "Office LAN";
  r.implementation = "peers";
  r.requests_per_sec = 0.1f;
  r.local_records = {{"host.corva.", "A", "100.64.0.9"}};
  r.upstream_count = 1;
  r.upstreams = {RelayUpstream()};
  r.upstreams[0].advertised_resolvers.clear();
  r.network_zones = {Zone()};
  r.next_resolver = "any";
  r.next_resolver_impl = "local";
  r.cached_queries = {{"host.corva.|1|1", kGoldenTime, false}, {"pc.office.corva.|28|1", {}, true}};
  r.adaptive_cache = {{"printer.corp.example.", Proxy(), {Proxy()}, kGoldenTime}};
  r.response_cache_entry_count = 1;
  r.network_inventory_cache_entry_count = 1;
  r.adaptive_cache_entry_count = 1;
  return r;
}

DNSSnapshot FullDNSSnapshot() {
  DNSSnapshot s;
  s.status = {
      "noop",
      true,
      "registering with the host resolver: denied",
      "up",
      "corva0",
      "100.64.0.9/10",
      true,
      "earlier failure",
      {"100.100.0.53:53", "100.64.0.9:53"},
      12.5,
      {{"192.168.1.1:53", {"M:corp.example.", "S:corp.example.", "R:1.168.192.in-addr.arpa."}}}};
  s.relay_nodes = {{"node-7",
                    "Branch",
                    false,
                    "net-1",
                    "Office LAN",
                    "100.64.0.7:53",
                    false,
                    "peer-unusable",
                    {Advertised()},
                    {"corp.example."},
                    {"corp.example."},
                    {"10.in-addr.arpa."}}};
  s.relay_networks = {{"net-2",
                       "Home",
                       "192.168.1.0/24",
                       "lan0",
                       kGoldenTime,
                       "resolv-conf",
                       {"home.example."},
                       {"home.example."},
                       {"1.168.192.in-addr.arpa."},
                       {{"192.168.1.1", 53, true, "udp-tcp", "resolv.conf", {"home.example."}}}}};
  s.proxy_metrics = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11, {12, 13, 14, 15, 16}}};
  DNSSourceResolverSnapshot resolver = ResolverWithDetails();
  resolver.cached_queries.clear();
  resolver.adaptive_cache.clear();
  s.resolvers.resolvers = {resolver};
  s.network_inventory = {
      {"net-1",
       "Office LAN",
       "office.corva.",
       {{"node-7", "Branch", "tgt-1", 4, 9, kGoldenTime, kGoldenTime, true, true, "timeout"}}}};
  s.effective_resolution = {"node:node-9",
                            "This PC",
                            2,
                            {Zone()},
                            {RelayUpstream()},
                            {{"system", "192.168.1.1:53", "", "", "", "", {}, {}, {}, {}, 0, {}}}};
  s.trace_sources = {{"net:net-1", "Office LAN", true}};
  return s;
}

DNSTraceResult FullTraceResult() {
  DNSTraceResult r;
  r.mode = "source-address";
  r.name = "printer.corp.example.";
  r.type = "AAAA";
  r.requested_source = "net:net-1";
  r.source_address = "192.168.1.20";
  r.source = "net:net-1";
  r.source_name = "Office LAN";
  r.rcode = "NOERROR";
  r.answer = {"printer.corp.example.\t300\tIN\tAAAA\tfd00::20"};
  r.authority = {"corp.example.\t300\tIN\tNS\tns.corp.example."};
  r.additional = {"ns.corp.example.\t300\tIN\tA\t192.168.10.53"};
  r.steps = {{"remote-relay", "net:net-1", "Office LAN", "peers", "100.64.0.7:53", "node-7",
              "Branch", "net-1", "Office LAN", "answered", "expanded with corp.example."}};
  r.complete = true;
  r.warnings = {"relay Branch returned an incomplete trace"};
  r.duration_millis = 17;
  return r;
}

platfw::RuleSnapshot Rule() {
  return {"allow",
          "ipv4",
          "100.64.0.0/10",
          "192.168.1.0/24",
          platfw::ServiceSnapshot{"tcp", 443, 1000},
          {{3, "office"}},
          {1, 2, 3, 4, 4, 6},
          "bad prefix"};
}

TEST(DiagnosticsGoldenTest, DNSRecords) {
  ExpectGolden("dns_snapshot_full", FullDNSSnapshot());
  ExpectGolden("dns_snapshot_empty", DNSSnapshot{});
  ExpectGolden("dns_resolver_full", ResolverWithDetails());
  ExpectGolden("dns_resolver_empty", DNSSourceResolverSnapshot{});
  ExpectGolden("dns_trace_request_full",
               DNSTraceRequest{"printer.corp.example", "aaaa", true, "net:net-1", "192.168.1.20"});
  ExpectGolden("dns_trace_request_empty", DNSTraceRequest{});
  ExpectGolden("dns_trace_result_full", FullTraceResult());
  ExpectGolden("dns_trace_result_empty", DNSTraceResult{});
  ExpectGolden("dns_cache_clear_full", DNSCacheClearResult{3, 2});
  ExpectGolden("dns_cache_clear_empty", DNSCacheClearResult{});
}

TEST(DiagnosticsGoldenTest, FirewallNatRoutesSecurityAndNetworks) {
  platfw::FlowSnapshot flow{
      "tcp",
      "ipv4",
      "tcp",
      "100.64.0.9",
      "192.168.1.20",
      40000,
      443,
      7,
      platfw::FlowTupleSnapshot{"ipv4", "tcp", "192.168.1.2", "192.168.1.20", 20001, 443, 7},
      "established",
      kGoldenTime,
      0,
      Rule(),
      {5, 6, 7, 8, 12, 14}};
  ExpectGolden("conntrack_flows_full", ConntrackFlowsSnapshot{{flow}});
  ExpectGolden("conntrack_flows_empty", ConntrackFlowsSnapshot{});
  ExpectGolden("firewall_rules_full", FirewallRulesSnapshot{{Rule()}});
  ExpectGolden("firewall_rules_empty", FirewallRulesSnapshot{});
  ExpectGolden("nat_rules_full",
               NATRulesSnapshot{{{"100.64.0.0/10", "192.168.1.0/24", "192.168.1.2"}},
                                {{"<tunnel>", "192.168.1.0/24", "lan0"}}});
  ExpectGolden("nat_rules_empty", NATRulesSnapshot{});
  ExpectGolden("masquerading_full",
               MasqueradingSnapshot{true,
                                    2,
                                    1,
                                    1,
                                    "nft: denied",
                                    kGoldenTime,
                                    {{"10.1.0.0/16", "192.168.0.0/24", "source"},
                                     {"<tunnel>", "192.168.1.0/24", "destination"}}});
  ExpectGolden("masquerading_empty", MasqueradingSnapshot{});
  ExpectGolden("routes_full",
               RoutesSnapshot{{{"192.168.1.0/24", "corva0", "100.64.0.7", "node-7", "Branch"}},
                              {{"192.168.1.0/24", "100.64.0.8", "node-8", "Depot"}},
                              {{"203.0.113.7/32", "eth0", "192.168.1.1", "192.168.1.20"}},
                              "route add failed"});
  ExpectGolden("routes_empty", RoutesSnapshot{});
  ExpectGolden("security_policies_full",
               SecurityPoliciesSnapshot{std::vector<SecurityPolicy>{
                   {0, "p1", "active", "group:admins", "net:office", "private", "selectable", true,
                    true, kGoldenTime, kGoldenTime.Add(std::chrono::hours(24))}}});
  ExpectGolden("security_policies_empty", SecurityPoliciesSnapshot{});
  SecurityRoute route{0,
                      "rt-1",
                      "outbound",
                      "node-9",
                      "node-7",
                      "This PC",
                      "Branch",
                      "node:node-9",
                      "net:net-1",
                      "This PC",
                      "Office LAN",
                      {{"svc-ssh", "tcp", 22}},
                      {{"svc-web", "tcp", 443}},
                      {"100.64.0.9/32"},
                      {"192.168.1.0/24"},
                      {"100.64.0.9/32"},
                      {"192.168.1.0/24"},
                      "private",
                      {{"svc-web"}, "tcp", {"1000-2000"}, {"443"}},
                      "selectable",
                      "tgt-1",
                      "Office LAN via Branch",
                      "active",
                      "available",
                      "active",
                      {{2, "p1", "office access"}}};
  ExpectGolden("security_routes_full", SecurityRoutesSnapshot{7, {route}});
  ExpectGolden("security_routes_empty", SecurityRoutesSnapshot{});
  DiscoveredNetworkFacts discovered;
  discovered.interfaces = std::vector<DiscoveredInterface>{
      {"lan0",
       2,
       "aa:bb:cc:dd:ee:ff",
       "physical",
       true,
       true,
       false,
       false,
       false,
       {"192.168.1.20/24"},
       {{"192.168.1.1", "11:22:33:44:55:66"}},
       {{}, false, 0, 0, 800, 1600}}};  // only the rates are written
  discovered.default_route = {"1.1.1.1", "lan0", "192.168.1.20", "192.168.1.1", true};
  ExpectGolden("discovered_networks_full", discovered);
  ExpectGolden("discovered_networks_empty", DiscoveredNetworkFacts{});
}

// A reader takes null for an empty list, and for an absent optional part.
TEST(DiagnosticsGoldenTest, NullListsReadAsEmpty) {
  struct Case {
    const char* name;
    bool ok;
  };
  auto empty_after = [](auto record, const char* text) {
    base::Result<decltype(record)> got = base::Decode<decltype(record)>(base::Json::parse(text));
    return got.ok() && *got == decltype(record){};
  };
  const Case cases[] = {
      {"flows", empty_after(ConntrackFlowsSnapshot{}, R"({"flows":null})")},
      {"nat", empty_after(NATRulesSnapshot{}, R"({"outbound":null,"inbound":null})")},
      {"routes",
       empty_after(RoutesSnapshot{}, R"({"included":null,"maskedIncluded":null,"excluded":null})")},
      {"policies", empty_after(SecurityPoliciesSnapshot{}, R"({"policies":null})")},
      {"dns",
       empty_after(DNSSnapshot{},
                   R"({"relayNodes":null,"relayNetworks":null,"networkInventory":null,)"
                   R"("traceSources":null,"status":{"listenAddrs":null,"systemResolvers":null}})")},
      {"trace", empty_after(DNSTraceResult{},
                            R"({"answer":null,"authority":null,"additional":null,"steps":null})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ok);
  }
}

}  // namespace
}  // namespace cv::runshared
