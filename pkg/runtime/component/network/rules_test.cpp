#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/component/network/local_facts.h"
#include "pkg/runtime/component/network/projection.h"

namespace cv::component::network {
namespace {

// A route of the local node "me" whose source or destination is network net.
connectivity::ResolvedPolicyRoute NetworkRoute(bool at_source, std::string net, std::string prefix,
                                               bool desired) {
  connectivity::ResolvedPolicyRoute route;
  route.policy_validity = std::string(connectivity::kPolicyValidityValid);
  route.intent.permanent_route = desired;
  const base::Prefix parsed = *base::ParsePrefix(prefix);
  if (at_source) {
    route.src_node_id = "me";
    route.src = {"net", std::move(net)};
    route.src_prefixes = {parsed};
  } else {
    route.dst_node_id = "me";
    route.dst = {"net", std::move(net)};
    route.dst_prefixes = {parsed};
  }
  return route;
}

TEST(NetworkRulesTest, LocalNetworksAreTheDesiredOnesWithDesiredRoutes) {
  connectivity::ResolvedLocalNetwork lan{"lan", "lan", {}};
  lan.intent.permanent_route = true;
  connectivity::ResolvedLocalNetwork wifi = lan;
  wifi.network_id = "wifi";
  connectivity::ResolvedLocalNetwork old = lan;
  old.network_id = "old";
  old.intent = {};
  struct Case {
    const char* name;
    std::vector<connectivity::ResolvedLocalNetwork> networks;
    std::vector<connectivity::ResolvedPolicyRoute> routes;
    std::vector<std::string> want;  // "id address"
  };
  const Case cases[] = {
      {"source and destination prefixes, smallest text",
       {lan},
       {NetworkRoute(true, "lan", "10.0.2.7/24", true),
        NetworkRoute(false, "lan", "10.0.1.0/24", true)},
       {"lan 10.0.1.0/24"}},
      {"a route that is not desired adds nothing",
       {lan},
       {NetworkRoute(true, "lan", "10.0.2.0/24", true),
        NetworkRoute(true, "lan", "10.0.1.0/24", false)},
       {"lan 10.0.2.0/24"}},
      {"a network that is not desired is left out",
       {lan, old},
       {NetworkRoute(true, "lan", "10.0.2.0/24", true),
        NetworkRoute(true, "old", "10.9.0.0/16", true)},
       {"lan 10.0.2.0/24"}},
      {"a network without prefixes is left out; ids in order",
       {wifi, lan, old},
       {NetworkRoute(false, "wifi", "192.168.1.0/24", true),
        NetworkRoute(true, "lan", "10.0.2.0/24", true)},
       {"lan 10.0.2.0/24", "wifi 192.168.1.0/24"}},
      {"no desired route: nothing", {lan}, {NetworkRoute(true, "lan", "10.0.2.0/24", false)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectivity::ResolvedPolicySnapshot policy;
    policy.local_node_id = "me";
    policy.local_networks = c.networks;
    policy.routes = c.routes;
    std::vector<std::string> got;
    for (const ResolvedLocalNetwork& network : ResolvedLocalNetworksForFacts(policy)) {
      got.push_back(network.network_id + " " + network.address);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(NetworkRulesTest, ReverseZonesAgreeWithPythonsReversePointer) {
  // ipaddress.ip_network(p).network_address.reverse_pointer cut to the whole octets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.0/24", "1.168.192.in-addr.arpa."},
      {"10.0.0.0/8", "10.in-addr.arpa."},
      {"172.16.0.0/12", "172.in-addr.arpa."},
      {"192.168.1.128/25", "1.168.192.in-addr.arpa."},
      {"10.1.2.3/32", "3.2.1.10.in-addr.arpa."},
      {"0.0.0.0/0", ""},
      {"10.0.0.0/7", ""},
      {"2001:db8::/32", ""},
  };
  for (const auto& [prefix, zone] : cases) {
    EXPECT_EQ(DeriveReverseZone(base::MustParsePrefix(prefix)), zone) << prefix;
  }
}

TEST(NetworkRulesTest, DomainsAreNormalised) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Corp.Example.", "corp.example"},
      {" corp.example", "corp.example"},
      {"corp. ", "corp."},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NormalizeDomain(text), want) << text;
}

TEST(NetworkRulesTest, ResolverOrderAndCollectionTimeAreNoChange) {
  auto facts = [](std::vector<std::uint16_t> ports, int seconds) {
    auto dns = std::make_shared<runshared::LocalNetworkDNSFacts>();
    for (std::uint16_t port : ports) {
      dns->resolvers.push_back({"192.168.1.1", port, "udp-tcp", "x", {}, true});
    }
    dns->observed_at = base::Time::FromUnix(seconds, 0);
    return std::vector<runshared::LocalNetworkFacts>{{"net-1", "192.168.1.0/24", "lan0", "", dns}};
  };
  EXPECT_TRUE(EqualLocalFactsIgnoringObservedAt(facts({53, 5353}, 1), facts({5353, 53}, 2)));
  EXPECT_FALSE(EqualLocalFactsIgnoringObservedAt(facts({53}, 1), facts({54}, 1)));
}

TEST(NetworkRulesTest, AttachmentProjectionPicksOneInterfaceAndOrdersEntries) {
  runshared::DiscoveredNetworkFacts discovered;
  discovered.interfaces.emplace();
  for (const std::string name : {"eth0", "eth1"}) {
    runshared::DiscoveredInterface i;
    i.name = name;
    i.is_running = true;
    i.addresses = {"192.168.1.10/24"};
    discovered.interfaces->push_back(i);
  }
  auto dns = std::make_shared<runshared::LocalNetworkDNSFacts>();
  for (const char* a : {"192.168.1.1", "192.168.1.2", "8.8.8.8"}) {
    dns->resolvers.push_back({a, 53, "udp-tcp", "resolv.conf", {}, true});
  }
  const std::vector<runshared::AttachedNetwork> attached = {{"", "B", "", "eth1", {}, "user"},
                                                            {"", "A", "", "eth0", {}, "user"},
                                                            {"", "", "", "zz9", {}, "user"},
                                                            {"", "", "", "aa9", {}, "user"}};
  AttachmentProjection projection = BuildAttachmentProjection(
      attached, discovered, {{"net-1", "192.168.1.0/24", "eth0", "", dns}});
  ASSERT_EQ(projection.duplicates.size(), 1u);
  EXPECT_EQ(projection.duplicates[0].candidates, (std::vector<std::string>{"eth0", "eth1"}));
  base::Json entries = base::Json::array();
  for (const ProjectedAttachment& e : projection.entries) {
    base::Json j;
    j["ifName"] = e.if_name;
    j["address"] = e.address;
    j["name"] = e.name;
    if (e.dns) j["dns"] = *e.dns;
    entries.push_back(j);
  }
  EXPECT_EQ(entries.dump(),
            R"([{"ifName":"eth0","address":"192.168.1.0/24","name":"A","dns":{"resolvers":[)"
            R"({"address":"192.168.1.1","port":53,"transports":["udp","tcp"],)"
            R"("source":"resolv.conf","priority":10},{"address":"192.168.1.2","port":53,)"
            R"("transports":["udp","tcp"],"source":"resolv.conf","priority":20},)"
            R"({"address":"8.8.8.8","port":53,"transports":["udp","tcp"],)"
            R"("source":"resolv.conf","priority":30}]}},)"
            R"({"ifName":"aa9","address":"","name":""},{"ifName":"zz9","address":"","name":""}])");
}

TEST(NetworkRulesTest, ManifestProjectionSkipsTunnelsAndTakesOverlaps) {
  runshared::DiscoveredNetworkFacts discovered;
  discovered.interfaces.emplace();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"eth0", "physical"}, {"WG0", "physical"}, {"utun3", "physical"}, {"x0", "Tunnel"}};
  for (const auto& [name, kind] : rows) {
    runshared::DiscoveredInterface i;
    i.name = name;
    i.kind = kind;
    i.addresses = {"192.168.1.10/24"};
    discovered.interfaces->push_back(i);
  }
  const std::vector<ProjectedAttachment> entries = BuildManifestStatusProjection(
      {{"net-a", {"192.168.0.0/16"}}, {"net-b", {"10.0.0.0/8"}}}, discovered);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].network_id, "net-a");
  EXPECT_EQ(entries[0].if_name, "eth0");
  EXPECT_EQ(entries[0].address, "192.168.1.0/24");
}

}  // namespace
}  // namespace cv::component::network
