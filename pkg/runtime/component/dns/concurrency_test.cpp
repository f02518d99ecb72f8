// Queries and relay requests on several threads while the manager's inputs change and its caches
// are cleared, over the real stages (record store, response caches, adaptive and simple stores,
// answer validation). Run under ThreadSanitizer it shows that readers and writers share nothing
// unguarded; in any build every reply is one of the answers the inputs allow.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"
#include "pkg/runtime/component/dns/relay_service.h"
#include "pkg/runtime/component/dns/resolver_manager.h"
#include "pkg/runtime/component/dns/resolver_stages.h"

namespace cv::component::dns {
namespace concurrency_test {

constexpr char kSelf[] = "node-self";
constexpr char kRelay[] = "node-r";         // relays "lan" (10.1.0.0/16) for this node
constexpr char kPeer[] = "node-a";          // may ask this node to relay into "lan2"
constexpr char kLanAnswer[] = "10.1.0.5";   // what the relay answers
constexpr char kLan2Answer[] = "10.2.0.5";  // what the LAN resolver of "lan2" answers

connectivity::ResolvedPeer Peer(const std::string& id, const std::string& addr) {
  connectivity::ResolvedPeer p;
  p.node_id = id;
  p.address = base::MustParseAddr(addr);
  p.tunnel_configured = true;
  p.link_state = "up";
  p.requirement.permanent_route = true;
  return p;
}

connectivity::ResolvedPolicyRoute Route(const std::string& src, const std::string& dst,
                                        const std::string& hop, const std::string& net,
                                        const std::string& prefix) {
  connectivity::ResolvedPolicyRoute r;
  r.src_node_id = src;
  r.dst_node_id = dst;
  r.next_hop_peer_id = hop;
  r.src = {"node", src};
  r.dst = {"net", net};
  r.dst_prefixes = {base::MustParsePrefix(prefix)};
  r.intent.permanent_route = true;
  r.policy_validity = "valid";
  r.operational_state = "ready";
  return r;
}

connectivity::ResolvedPolicySnapshot Snapshot(std::uint64_t generation) {
  connectivity::ResolvedPolicySnapshot s;
  s.generation = generation;
  s.local_node_id = kSelf;
  s.local_address = base::MustParseAddr("100.64.0.7");
  s.peers = {Peer(kRelay, "100.64.0.9"), Peer(kPeer, "100.64.0.2")};
  s.routes = {Route(kSelf, kRelay, kRelay, "lan", "10.1.0.0/16"),
              Route(kPeer, kSelf, kPeer, "lan2", "10.2.0.0/16")};
  return s;
}

std::shared_ptr<const msg::DNSFactsRequested> Facts(const std::string& generation) {
  auto facts = std::make_shared<msg::DNSFactsRequested>();
  facts->generation = generation;
  msg::DNSFactRequested fact;
  fact.node.serial = kRelay;
  fact.network.id = "lan";
  msg::DNSResolver resolver;
  resolver.address = "10.1.0.53";
  fact.resolvers = std::vector<msg::DNSResolver>{resolver};
  fact.match_domains = {"corp.example"};
  facts->facts = std::vector<msg::DNSFactRequested>{fact};
  return facts;
}

std::vector<runshared::LocalNetworkFacts> Lan2() {
  auto dns = std::make_shared<runshared::LocalNetworkDNSFacts>();
  dns->resolvers = {{"10.2.0.53", 53, "udp", "resolv-conf", {}, true}};
  dns->match_domains = {"lan2.example"};
  return {{"lan2", "10.2.0.1/16", "", "", dns}};
}

// A query as it arrives, with its wire bytes (a cache hit takes its ID from them).
dnsmsg::Message Received(const dnsmsg::Message& q) { return *dnsmsg::Unpack(*dnsmsg::Pack(q)); }

// The first A record of a reply, or empty.
std::string FirstA(const std::optional<dnsmsg::Message>& reply) {
  if (!reply) return "";
  for (const dnsmsg::Record& r : reply->answer) {
    if (const auto* a = std::get_if<dnsmsg::AddressRdata>(&r.data)) return a->addr.String();
  }
  return "";
}

TEST(ConcurrencyTest, QueriesAndRelayRequestsWhileInputsChange) {
  SourceResolverManager manager(NewResolverStages());
  std::atomic<int> exchanges{0};
  manager.SetRelayExchange(
      [&exchanges](const base::Context&, const dnsmsg::Message& query, const Nameserver& ns) {
        exchanges.fetch_add(1);
        return ExchangeResult{testing::Answer(query, kLanAnswer), NameserverLabel(ns), {}};
      });
  testing::ScriptedUpstreams lan2;
  lan2.Set("10.2.0.53:53", "db.lan2.example.", 0,
           testing::Scripted(dnsmsg::kRcodeSuccess, {testing::A("db.lan2.example.", kLan2Answer)}));
  manager.SetOrganizationDomain("nodes.example");
  manager.SetNodeDNSNames({{kRelay, "relay"}});
  manager.SetConnectivitySnapshot(Snapshot(1));
  manager.SetRequestedDNSFacts(Facts("1"));
  manager.SetLocalNetworkFacts(Lan2());

  const base::Addr self = base::MustParseAddr("100.64.0.7");
  const base::Addr peer = base::MustParseAddr("100.64.0.2");
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<int> lan_answers{0};
  std::atomic<int> relayed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto id = static_cast<std::uint16_t>(t * kRounds + i);
        // The host's own query for a name behind the relay, and for a node name (no nameserver
        // serves its domain: while a context is being replaced it may go unanswered).
        TracedResult lan = manager.ResolveForRemoteAddrWithTrace(
            base::Background(), self, self, Received(testing::Query("db.corp.example.", 1, id)));
        const std::string got = FirstA(lan.reply);
        if (got == kLanAnswer) lan_answers.fetch_add(1);
        if (!got.empty() && got != kLanAnswer) wrong.fetch_add(1);
        TracedResult node = manager.ResolveForRemoteAddrWithTrace(
            base::Background(), self, self,
            Received(testing::Query("relay.nodes.example.", 1, id)));
        if (node.reply && FirstA(node.reply) != "100.64.0.9") wrong.fetch_add(1);
        if (node.reply && node.reply->header.id != id) wrong.fetch_add(1);
        // A peer's relay request into lan2.
        RelayRequestInputs inputs = manager.RelayInputs();
        inputs.lan_exchange = lan2.Exchange();
        RelayQueryResult relay = ResolveRelayQuery(
            base::Background(), inputs, peer, testing::Query("db.lan2.example.", 1, id),
            (i % 2) == 0, DNSProxySelector{{"node", kPeer}, "lan2", false});
        if (FirstA(relay.reply) == kLan2Answer) relayed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    manager.SetConnectivitySnapshot(Snapshot(2 + static_cast<std::uint64_t>(i)));
    manager.SetRequestedDNSFacts(Facts(std::to_string(i)));
    manager.SetLocalNetworkFacts(Lan2());
    manager.SetNodeDNSNames({{kRelay, "relay"}});
    manager.ClearAllCaches(true, (i % 2) == 0);
  }
  for (std::thread& t : threads) t.join();
  manager.Close();

  EXPECT_EQ(wrong.load(), 0);
  // The inputs always allow both answers; whatever a context change cut short, most came.
  EXPECT_GT(lan_answers.load(), 0);
  EXPECT_EQ(relayed.load(), kThreads * kRounds);
  EXPECT_GT(exchanges.load(), 0);
}

}  // namespace concurrency_test
}  // namespace cv::component::dns
