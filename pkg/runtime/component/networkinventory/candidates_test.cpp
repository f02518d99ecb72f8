#include "pkg/runtime/component/networkinventory/candidates.h"

#include <gtest/gtest.h>

#include "pkg/runtime/component/networkinventory/authorization.h"

namespace cv::component::networkinventory {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using connectivity::ResolvedPolicyRoute;

ResolvedPolicyRoute Route(std::string id, std::string target, connectivity::SubjectRef dst,
                          std::string src, std::string dst_node, std::string prefix) {
  ResolvedPolicyRoute r;
  r.id = std::move(id);
  r.target_id = std::move(target);
  r.dst = std::move(dst);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst_node);
  r.dst_prefixes = {MustParsePrefix(prefix)};
  r.connectivity_class = "permanent";
  r.policy_validity = "valid";
  r.operational_state = "ready";
  r.availability = "available";
  r.active = true;
  r.intent.permanent_route = true;
  return r;
}

connectivity::Target NetTarget(std::string id, std::string net, std::string type = "") {
  connectivity::Target t;
  t.id = std::move(id);
  t.label = "LAN";
  t.dst = {"net", std::move(net)};
  t.destination_network_type = std::move(type);
  return t;
}

runshared::DiscoveredInterface Interface(std::string name, std::vector<std::string> addresses,
                                         std::string kind = "ethernet") {
  runshared::DiscoveredInterface i;
  i.name = std::move(name);
  i.index = 3;
  i.hardware_addr = "aa:bb:cc:00:00:01";
  i.kind = std::move(kind);
  i.is_up = true;
  i.addresses = std::move(addresses);
  return i;
}

struct Fixture {
  connectivity::ResolvedPolicySnapshot policy;
  runshared::NetworkSnapshot network;
  system::SystemCfg cfg;
  std::vector<ScanCandidate> Run(std::optional<bool> supported = true) const {
    return Candidates(policy, network, {.cfg = cfg, .scanner_supported = supported});
  }
};

Fixture LanFixture(std::vector<runshared::DiscoveredInterface> interfaces, std::string type = "") {
  Fixture f;
  f.policy.local_node_id = "node-a";
  f.policy.targets = {NetTarget("t-lan", "n1", type)};
  f.policy.routes = {Route("r1", "t-lan", {"net", "n1"}, "node-b", "node-a", "192.168.0.0/16")};
  f.network.discovered.interfaces = std::move(interfaces);
  f.cfg.inventory_scan = system::InventoryScanScope(system::kInventoryScanAll);
  f.cfg.inventory_scan_ports = {22, 443};
  return f;
}

TEST(Candidates, NetTargetsGetTheirAttachmentsOrAReason) {
  struct Case {
    std::string name;
    Fixture f;
    std::optional<bool> supported = true;
    std::string unsupported;
    std::vector<std::string> attachments;  // interface|prefix
    bool disabled = false;
  } cases[] = {
      {"one LAN",
       LanFixture({Interface("eth0", {"192.168.1.10/24"})}),
       true,
       "",
       {"eth0|192.168.1.0/24"}},
      {"platform cannot discover",
       LanFixture({Interface("eth0", {"192.168.1.10/24"})}),
       false,
       "platform_unsupported",
       {"eth0|192.168.1.0/24"}},
      {"internet type",
       LanFixture({Interface("eth0", {"192.168.1.10/24"})}, "Home Internet"),
       true,
       "internet_network",
       {"eth0|192.168.1.0/24"}},
      {"vpn type",
       LanFixture({Interface("eth0", {"192.168.1.10/24"})}, "VPN"),
       true,
       "internal_or_tunnel_network",
       {"eth0|192.168.1.0/24"}},
      {"tunnel interface only",
       LanFixture({Interface("wg0", {"192.168.1.10/24"})}),
       true,
       "internal_or_tunnel_interface",
       {}},
      {"two interfaces on one subnet",
       LanFixture({Interface("eth0", {"192.168.1.10/24"}), Interface("eth1", {"192.168.1.11/24"})}),
       true,
       "attachment_unresolved",
       {}},
      {"routed only", LanFixture({Interface("eth0", {"10.0.0.10/24"})}), true, "routed_only", {}},
      {"virtual bridge",
       LanFixture({[] {
         runshared::DiscoveredInterface i = Interface("br0", {"192.168.1.10/24"}, "bridge");
         i.is_virtual = true;
         return i;
       }()}),
       true,
       "",
       {"br0|192.168.1.0/24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScanCandidate> got = c.f.Run(c.supported);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].unsupported, c.unsupported);
    EXPECT_EQ(got[0].disabled, c.disabled);
    std::vector<std::string> keys;
    for (const ScanAttachment& a : got[0].Attachments()) keys.push_back(AttachmentKey(a));
    EXPECT_EQ(keys, c.attachments);
  }
  const ScanCandidate lan = LanFixture({Interface("eth0", {"192.168.1.10/24"})}).Run()[0];
  EXPECT_EQ(lan.Attachments()[0].source_address, MustParseAddr("192.168.1.10"));
  EXPECT_EQ(lan.Attachments()[0].excluded, std::vector<base::Addr>{MustParseAddr("192.168.1.10")});
}

TEST(Candidates, PortsAndTheUDPFlagFollowTheSelectors) {
  Fixture f = LanFixture({Interface("eth0", {"192.168.1.10/24"})});
  struct Case {
    std::string name;
    std::string protocol;
    std::vector<connectivity::PortRange> ports;
    std::vector<std::uint16_t> want;
    bool udp;
  } cases[] = {
      {"any protocol, no ports", "", {}, {22, 443}, true},
      {"tcp singles", "tcp", {{22, 0}, {443, 443}}, {22, 443}, false},
      {"tcp range", "TCP", {{8000, 8100}}, {22, 443}, true},
      {"udp only", "udp", {{53, 0}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.policy.routes[0].traffic_selector.protocol = c.protocol;
    f.policy.routes[0].traffic_selector.destination_ports = c.ports;
    auto [ports, udp] = DerivePorts(f.policy.routes, f.cfg.inventory_scan_ports);
    EXPECT_EQ(ports, c.want);
    EXPECT_EQ(udp, c.udp);
  }
}

TEST(Candidates, TheScopeAndThePerInterfaceSwitchDisable) {
  Fixture f = LanFixture({Interface("eth0", {"192.168.1.10/24"})});
  f.cfg.inventory_scan = system::InventoryScanScope(system::kInventoryScanLocalNode);
  EXPECT_TRUE(f.Run()[0].disabled);
  EXPECT_EQ(f.Run()[0].unsupported, "");
  f.cfg.inventory_scan = system::InventoryScanScope(system::kInventoryScanNone);
  f.cfg.attached_networks = {{.if_name = "eth0", .type = "", .name = "", .scan = true}};
  EXPECT_FALSE(f.Run()[0].disabled);
  EXPECT_TRUE(InventoryScanningConfigured(f.cfg));
}

TEST(Authorization, FallbackProviderAndExitRoutes) {
  connectivity::ResolvedPolicySnapshot p;
  p.local_node_id = "node-b";
  p.targets = {NetTarget("t-lan", "n1")};
  ResolvedPolicyRoute to_x = Route("rx", "t-lan", {"net", "n1"}, "node-b", "node-x", "10.0.0.0/24");
  to_x.suppression_cause = "preferredPeer";
  to_x.suppressed_by_route_ids = {"ry"};
  to_x.operational_state = "inactive";
  ResolvedPolicyRoute to_y = Route("ry", "t-lan", {"net", "n1"}, "node-b", "node-y", "10.0.0.0/24");
  p.routes = {to_x, to_y};
  base::Result<AuthorizedTarget> a = AuthorizeSource(p, "node-x", "t-lan");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->dst_node_id, "node-y");
  EXPECT_EQ(a->DestinationPrefixes(), std::vector<std::string>{"10.0.0.0/24"});

  p.routes.push_back(Route("ry", "t-lan", {"net", "n1"}, "node-b", "node-z", "10.0.0.0/24"));
  base::Result<AuthorizedTarget> none = AuthorizeSource(p, "node-x", "t-lan");
  ASSERT_FALSE(none.ok());  // the suppressing id names two routes: no provider
  EXPECT_EQ(none.error().Message(), "target belongs to another destination");

  EXPECT_EQ(AuthorizeSource(p, "node-x", "t-none").error().Message(), "target was not found");
  EXPECT_EQ(AuthorizeExit(p, "node-a", "node-x", "t-lan").error().Message(),
            "request was sent to the wrong destination");
  ResolvedPolicyRoute exit = Route("re", "t-lan", {"net", "n1"}, "node-a", "node-b", "10.0.0.0/24");
  exit.connectivity_class = "selectable";
  exit.intent = {};
  p.routes = {exit};
  EXPECT_EQ(AuthorizeExit(p, "node-a", "node-b", "t-lan").error().Message(),
            "target has no authorized exit route");
  p.routes[0].intent.remote_request = true;
  EXPECT_TRUE(AuthorizeExit(p, "node-a", "node-b", "t-lan").ok());

  ResolvedPolicyRoute tcp = Route("rt", "t-lan", {"net", "n1"}, "a", "b", "10.0.0.0/24");
  tcp.traffic_selector.protocol = "TCP";
  tcp.traffic_selector.destination_ports = {{400, 500}};
  EXPECT_TRUE(ServiceAllowed({tcp}, MustParseAddr("10.0.0.5"), 443));
  tcp.traffic_selector.protocol = "udp";
  EXPECT_FALSE(ServiceAllowed({tcp}, MustParseAddr("10.0.0.5"), 443));
  tcp.traffic_selector = {};
  EXPECT_TRUE(ServiceAllowed({tcp}, MustParseAddr("10.0.0.5"), 9999));
}

}  // namespace
}  // namespace cv::component::networkinventory
