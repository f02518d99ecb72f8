// Who asks (classification), what each source sees (derivation) and reverse names.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/dns/derivation.h"
#include "pkg/runtime/component/dns/reverse_names.h"
#include "pkg/runtime/component/dns/source_index.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::component::dns {
namespace {

using connectivity::ResolvedPeer;
using connectivity::ResolvedPolicyRoute;
using connectivity::ResolvedPolicySnapshot;

ResolvedPeer Peer(const std::string& id, const std::string& addr, bool up = true,
                  bool needed = true) {
  ResolvedPeer p;
  p.node_id = id;
  if (!addr.empty()) p.address = base::MustParseAddr(addr);
  p.tunnel_configured = true;
  p.link_state = up ? "up" : "down";
  p.requirement.permanent_route = needed;
  return p;
}

// A desired, ready route from src (a "net" subject when src_net is set) to the network dst.
ResolvedPolicyRoute Route(const std::string& src_net, const std::string& src_prefix,
                          const std::string& dst_net, const std::string& dst_prefix,
                          const std::string& src_node = "node-self",
                          const std::string& dst_node = "relay-1") {
  ResolvedPolicyRoute r;
  r.src_node_id = src_node;
  r.dst_node_id = dst_node;
  r.next_hop_peer_id = dst_node;
  r.src = {src_net.empty() ? "node" : "net", src_net.empty() ? src_node : src_net};
  r.dst = {"net", dst_net};
  if (!src_prefix.empty()) r.src_prefixes = {base::MustParsePrefix(src_prefix)};
  if (!dst_prefix.empty()) r.dst_prefixes = {base::MustParsePrefix(dst_prefix)};
  r.intent.permanent_route = true;
  r.policy_validity = "valid";
  r.operational_state = "ready";
  return r;
}

ResolvedPolicySnapshot Snapshot() {
  ResolvedPolicySnapshot s;
  s.generation = 7;
  s.local_node_id = "node-self";
  s.local_address = base::MustParseAddr("100.64.0.7");
  s.peers = {Peer("node-a", "100.64.0.2", false), Peer("node-b", "100.64.0.3"),
             Peer("node-dup", "100.64.0.3")};
  s.routes = {Route("office", "192.168.10.0/24", "lab", "10.9.0.0/16"),
              Route("", "", "branch", "10.20.0.0/16")};
  return s;
}

TEST(SourceIndexTest, ClassifiesBySender) {
  ResolvedPolicySnapshot snap = Snapshot();
  snap.local_node_id = " node-self ";  // trimmed for the node's own queries
  const SourceIndex index(std::make_shared<const ResolvedPolicySnapshot>(snap));
  const SourceIndex empty;
  const base::Addr node = base::MustParseAddr("100.64.0.7");
  struct Case {
    const char* name;
    const SourceIndex* index;
    base::Addr node;
    std::string remote;
    SourceKey want;
  };
  const Case cases[] = {
      {"own address", &index, node, "100.64.0.7", {"node", "node-self"}},
      {"own address mapped", &index, node, "::ffff:100.64.0.7", {"node", "node-self"}},
      {"peer with link down", &index, node, "100.64.0.2", {"node", "node-a"}},
      {"first peer of an address", &index, node, "100.64.0.3", {"node", "node-b"}},
      {"net by source prefix", &index, node, "192.168.10.5", {"net", "office"}},
      {"net by destination prefix", &index, node, "10.20.1.1", {"net", "branch"}},
      {"source before destination", &index, node, "10.9.3.3", {"net", "lab"}},
      {"anyone else", &index, node, "203.0.113.9", {"any", ""}},
      {"empty snapshot", &empty, base::Addr(), "100.64.0.7", {"any", ""}},
      {"empty snapshot, own address", &empty, node, "100.64.0.7", {"node", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.index->Classify(c.node, base::MustParseAddr(c.remote)), c.want);
  }
}

TEST(DerivationTest, NamesAndLabels) {
  const std::map<std::string, std::string> names = {
      {"n1", "Build Server"}, {"n2", "db.site.example"}, {"n3", "!!!"}, {"n4", " "}};
  struct Case {
    std::string id;
    std::string domain;
    std::string want;
  };
  const Case cases[] = {
      {"AB12", " Corp.Example. ", "ab12.corp.example"},
      {"n1", "corp.example", "build-server.corp.example"},
      {"n2", "corp.example", "db.site.example"},
      {"n3", "corp.example", "n3.corp.example"},
      {"n4", "corp.example", "n4.corp.example"},
      {"node_01", "corp.example", "node-01.corp.example"},
      {"-x-", "corp.example", "x.corp.example"},
      {std::string(70, 'a'), "corp.example", std::string(63, 'a') + ".corp.example"},
      {"x", "", ""},
      {"  ", "corp.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(DerivationNodeRecordHostname(c.id, c.domain, names), c.want);
  }
  EXPECT_EQ(DerivationNormalizeDNSLabel(std::string(62, 'a') + "-b"), std::string(62, 'a'));
  EXPECT_EQ(DerivationNormalizeDNSLabel("a--b__c"), "a-b-c");
}

TEST(DerivationTest, ContextsPerSource) {
  auto snap = std::make_shared<ResolvedPolicySnapshot>(Snapshot());
  snap->peers.push_back(Peer("node-c", "100.64.0.4", true, false));  // not needed: no record
  snap->peers.push_back(Peer("twin", "100.64.0.5"));
  snap->peers.push_back(Peer("twin2", "100.64.0.6"));
  SourceResolverDerivationInput in;
  in.snapshot = snap;
  in.organization_domain = "corp.example";
  in.node_dns_names = {{"twin", "Twin"}, {"twin2", "Twin"}};
  Nameserver host;
  host.addr = base::MustParseAddrPort("192.168.1.1:53");
  in.local_dns_entries = {host, host};
  auto facts = std::make_shared<msg::DNSFactsRequested>();
  msg::DNSFactRequested fact;
  fact.node.serial = "relay-1";
  fact.network.id = "lab";
  fact.resolvers = std::vector<msg::DNSResolver>{{"10.9.0.53", 53, {}, "", {"Lab.Example"}, 0}};
  fact.match_domains = {"lab.example", "LAB.example."};
  msg::DNSFactRequested self_fact = fact;
  self_fact.node.serial = "node-self";
  msg::DNSFactRequested no_resolvers = fact;
  no_resolvers.resolvers = std::vector<msg::DNSResolver>{};
  facts->facts = std::vector<msg::DNSFactRequested>{fact, self_fact, no_resolvers, fact};
  in.requested_dns_facts = facts;
  snap->peers.push_back(Peer("relay-1", "100.64.0.9"));

  const SourceResolverContext any = DeriveSourceResolverContext({"", "ignored"}, in);
  EXPECT_EQ(any.source, (SourceKey{"any", ""}));
  ASSERT_EQ(any.remote_resolvers.size(), 1u);  // the host's, once
  std::vector<std::string> records;
  for (const DNSRecord& r : any.local_records) {
    records.push_back(r.name + " " + r.record_type + " " + r.value);
  }
  EXPECT_EQ(records, (std::vector<std::string>{
                         "node-a.corp.example A 100.64.0.2", "node-b.corp.example A 100.64.0.3",
                         "node-dup.corp.example A 100.64.0.3",
                         "node-self.corp.example A 100.64.0.7", "relay-1.corp.example A 100.64.0.9",
                         "twin.corp.example A 100.64.0.5", "twin.corp.example A 100.64.0.6"}));

  const SourceResolverContext office = DeriveSourceResolverContext({"net", "office"}, in);
  EXPECT_EQ(office.local_records, any.local_records);
  ASSERT_EQ(office.remote_resolvers.size(), 1u);  // a relaying peer, deduplicated
  const Nameserver& ns = office.remote_resolvers.front();
  EXPECT_EQ(ns.addr.String(), "100.64.0.9:53");
  EXPECT_EQ(ns.peer_serial, "relay-1");
  EXPECT_EQ(ns.match_domains, (std::vector<std::string>{"lab.example."}));
  EXPECT_EQ(ns.search_domains, (std::vector<std::string>{"lab.example."}));
  ASSERT_EQ(ns.allowed_ips.size(), 1u);
  EXPECT_EQ(ns.allowed_ips.front().String(), "10.9.0.0/16");
  ASSERT_TRUE(ns.proxy.has_value());
  EXPECT_EQ(ns.proxy->selector.source, (SourceKey{"net", "office"}));

  // A source without routes into the network behind the relay gets no relaying peer.
  EXPECT_TRUE(DeriveSourceResolverContext({"net", "elsewhere"}, in).remote_resolvers.empty());
  snap->peers.back().link_state = "down";
  EXPECT_TRUE(DeriveSourceResolverContext({"net", "office"}, in).remote_resolvers.empty());
  in.organization_domain = "";
  EXPECT_TRUE(DeriveSourceResolverContext({"any", ""}, in).local_records.empty());
}

TEST(DerivationTest, RecordsByRequirementAndFamily) {
  struct Case {
    const char* name;
    std::function<void(ResolvedPeer&)> edit;
    std::vector<std::string> want;  // the peer's records
  };
  const Case cases[] = {
      {"permanent route", [](ResolvedPeer&) {}, {"peer.corp.example A 100.64.0.2"}},
      {"no requirement", [](ResolvedPeer& p) { p.requirement.permanent_route = false; }, {}},
      {"local selection only",
       [](ResolvedPeer& p) {
         p.requirement.permanent_route = false;
         p.requirement.local_selection = true;
       },
       {"peer.corp.example A 100.64.0.2"}},
      {"remote request only",
       [](ResolvedPeer& p) {
         p.requirement.permanent_route = false;
         p.requirement.remote_request = true;
       },
       {"peer.corp.example A 100.64.0.2"}},
      {"IPv6",
       [](ResolvedPeer& p) { p.address = base::MustParseAddr("fd7a::2"); },
       {"peer.corp.example AAAA fd7a::2"}},
      {"IPv4-mapped",
       [](ResolvedPeer& p) { p.address = base::MustParseAddr("::ffff:100.64.0.2"); },
       {"peer.corp.example AAAA ::ffff:100.64.0.2"}},
      {"no address", [](ResolvedPeer& p) { p.address = base::Addr(); }, {}},
      {"blank id", [](ResolvedPeer& p) { p.node_id = "  "; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = std::make_shared<ResolvedPolicySnapshot>();
    snap->local_node_id = "node-self";  // no local address: no own record
    ResolvedPeer peer = Peer("peer", "100.64.0.2");
    c.edit(peer);
    snap->peers = {peer, peer};  // the same record twice is kept once
    SourceResolverDerivationInput in;
    in.snapshot = snap;
    in.organization_domain = "corp.example";
    std::vector<std::string> got;
    for (const DNSRecord& r : DerivationLocalRecordsForSource(in)) {
      got.push_back(r.name + " " + r.record_type + " " + r.value);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DerivationTest, ProxyNameserverSkips) {
  struct Case {
    const char* name;
    std::function<void(ResolvedPolicySnapshot&, msg::DNSFactRequested&, SourceKey&)> edit;
    bool want;
  };
  const Case cases[] = {
      {"relaying peer", [](auto&, auto&, auto&) {}, true},
      {"blank serial", [](auto&, auto& f, auto&) { f.node.serial = " "; }, false},
      {"the local node", [](auto&, auto& f, auto&) { f.node.serial = "node-self"; }, false},
      {"blank network", [](auto&, auto& f, auto&) { f.network.id = " "; }, false},
      {"no resolvers", [](auto&, auto& f, auto&) { f.resolvers.reset(); }, false},
      {"unknown peer", [](auto&, auto& f, auto&) { f.node.serial = "stranger"; }, false},
      {"tunnel not configured",
       [](auto& s, auto&, auto&) { s.peers.back().tunnel_configured = false; }, false},
      {"peer without address", [](auto& s, auto&, auto&) { s.peers.back().address = {}; }, false},
      {"link down", [](auto& s, auto&, auto&) { s.peers.back().link_state = "down"; }, false},
      {"route not operational",
       [](auto& s, auto&, auto&) { s.routes.front().operational_state = "pending"; }, false},
      {"route into another network only", [](auto&, auto& f, auto&) { f.network.id = "branch"; },
       false},
      {"source any",
       [](auto&, auto&, auto& k) {
         k = {"any", ""};
       },
       false},
      {"source without id",
       [](auto&, auto&, auto& k) {
         k = {"net", " "};
       },
       false},
      {"no local node", [](auto& s, auto&, auto&) { s.local_node_id = ""; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedPolicySnapshot snap = Snapshot();
    snap.peers.push_back(Peer("relay-1", "100.64.0.9"));
    msg::DNSFactRequested fact;
    fact.node.serial = " relay-1 ";
    fact.network.id = "lab";
    fact.resolvers = std::vector<msg::DNSResolver>{{"10.9.0.53", 53, {}, "", {}, 0}};
    SourceKey source{"net", "office"};
    c.edit(snap, fact, source);
    auto facts = std::make_shared<msg::DNSFactsRequested>();
    facts->facts = std::vector<msg::DNSFactRequested>{fact};
    SourceResolverDerivationInput in;
    in.snapshot = std::make_shared<const ResolvedPolicySnapshot>(snap);
    in.requested_dns_facts = facts;
    const SourceResolverContext ctx = DeriveSourceResolverContext(source, in);
    EXPECT_EQ(!ctx.remote_resolvers.empty(), c.want);
  }
}

TEST(DerivationTest, NetworkZonesPerSource) {
  auto snap = std::make_shared<ResolvedPolicySnapshot>(Snapshot());
  // office reaches lab twice (two inventories, an IPv6 and a host-bit prefix) and branch once;
  // the node's own route into branch belongs to another source.
  ResolvedPolicyRoute second = Route("office", "192.168.10.0/24", "lab", "10.9.5.1/24");
  second.dst_prefixes.push_back(base::MustParsePrefix("fd00:9::/64"));
  second.dst_node_id = "relay-2";
  snap->routes.push_back(second);
  snap->routes.push_back(Route("office", "192.168.10.0/24", "branch", "10.20.0.0/16"));
  SourceResolverDerivationInput in;
  in.snapshot = snap;
  in.inventory_view = [](const ResolvedPolicyRoute& r) -> std::optional<RouteInventoryView> {
    return RouteInventoryView{r.dst_node_id, "t-" + r.dst.id, r.dst.id + ".inv.example"};
  };
  auto text = [](const std::vector<NetworkZoneBinding>& zones) {
    std::vector<std::string> out;
    for (const NetworkZoneBinding& z : zones) {
      std::string line = z.network_id + " " + z.domain + " gen " +
                         std::to_string(z.connectivity_generation) + " views";
      for (const auto& v : z.views) line += " " + v.provider_node_id + "/" + v.target_id;
      line += " prefixes";
      for (const auto& p : z.permitted_prefixes) line += " " + p.String();
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(text(DeriveSourceResolverContext({"net", "office"}, in).network_zones),
            (std::vector<std::string>{
                "branch branch.inv.example gen 7 views relay-1/t-branch prefixes 10.20.0.0/16",
                "lab lab.inv.example gen 7 views relay-1/t-lab relay-2/t-lab prefixes "
                "10.9.0.0/16 10.9.5.0/24"}));
  EXPECT_EQ(text(DeriveSourceResolverContext({"node", "node-self"}, in).network_zones),
            (std::vector<std::string>{
                "branch branch.inv.example gen 7 views relay-1/t-branch prefixes 10.20.0.0/16"}));
  EXPECT_TRUE(DeriveSourceResolverContext({"net", "elsewhere"}, in).network_zones.empty());
  in.inventory_view = nullptr;
  EXPECT_TRUE(DeriveSourceResolverContext({"net", "office"}, in).network_zones.empty());
}

TEST(DerivationTest, PrefixDedupe) {
  EXPECT_EQ(DerivationDedupePrefixes({base::MustParsePrefix("10.1.2.3/16")}).front().String(),
            "10.1.2.3/16");
  std::vector<std::string> got;
  for (const base::Prefix& p : DerivationDedupePrefixes({base::MustParsePrefix("10.2.0.1/16"),
                                                         base::MustParsePrefix("10.1.9.9/16"),
                                                         base::MustParsePrefix("10.2.0.0/16")})) {
    got.push_back(p.String());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
}

// Our reverse names against dnspython's dns.reversename.from_address.
TEST(ReverseNamesTest, AgreeWithDnspython) {
  const std::vector<std::string> addrs = {"192.0.2.1", "10.1.2.3", "2001:db8::1", "fe80::1:2:3:4"};
  std::string script =
      "import dns.reversename,sys\nfor a in sys.argv[1:]: "
      "print(dns.reversename.from_address(a).to_text())";
  std::string cmd =
      std::string(runshared::testing::kPython) + " -c " + testsupport::ShellQuote(script);
  for (const std::string& a : addrs) cmd += " " + a;
  const testsupport::ShellResult run = testsupport::RunShell(cmd);
  ASSERT_EQ(run.exit_code, 0) << "python3-dnspython missing? (scripts/setup.sh)";
  std::string ours;
  for (const std::string& a : addrs) {
    const base::Addr addr = base::MustParseAddr(a);
    ours += (addr.Is4() ? ReverseIPv4PTRName(addr) : ReverseIPv6PTRName(addr)) + "\n";
  }
  EXPECT_EQ(ours, run.output);
}

}  // namespace
}  // namespace cv::component::dns
