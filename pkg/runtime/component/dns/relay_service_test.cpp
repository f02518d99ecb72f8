#include "pkg/runtime/component/dns/relay_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"

namespace cv::component::dns {
namespace relay_service_test {

using connectivity::ResolvedPeer;
using connectivity::ResolvedPolicyRoute;
using testing::A;
using testing::Query;

ResolvedPeer RelayPeer(const std::string& id, const std::string& addr, const std::string& link) {
  ResolvedPeer p;
  p.node_id = id;
  p.address = base::MustParseAddr(addr);
  p.tunnel_configured = true;
  p.link_state = link;
  return p;
}

// node-a may reach the network "lan" (10.1.0.0/16) through this node.
std::shared_ptr<const connectivity::ResolvedPolicySnapshot> Policy() {
  auto s = std::make_shared<connectivity::ResolvedPolicySnapshot>();
  s->local_node_id = "relay-self";
  s->peers = {RelayPeer("node-a", "100.64.0.2", "up"),
              RelayPeer("node-down", "100.64.0.3", "down")};
  ResolvedPolicyRoute r;
  r.src_node_id = "node-a";
  r.dst_node_id = "relay-self";
  r.next_hop_peer_id = "node-a";
  r.src = {"node", "node-a"};
  r.dst = {"net", "lan"};
  r.dst_prefixes = {base::MustParsePrefix("10.1.0.0/16")};
  r.intent.permanent_route = true;
  r.policy_validity = "valid";
  r.operational_state = "ready";
  s->routes = {r};
  return s;
}

runshared::LocalNetworkFacts Lan(std::vector<runshared::LocalNetworkDNSResolver> resolvers) {
  auto dns = std::make_shared<runshared::LocalNetworkDNSFacts>();
  dns->resolvers = std::move(resolvers);
  dns->match_domains = {"Corp.Example"};
  dns->search_domains = {"corp.example"};
  return {" lan ", "192.168.1.10", "", "", dns};
}

runshared::LocalNetworkDNSResolver Resolver(const std::string& addr, std::uint16_t port,
                                            const std::string& transport, bool healthy = true) {
  return {addr, port, transport, "resolv-conf", {}, healthy};
}

const DNSProxySelector kSelector{{"node", "node-a"}, "lan", true};

struct RelayFixture {
  testing::ScriptedUpstreams lan;
  int rejected = 0;
  RelayRequestInputs Inputs(std::vector<runshared::LocalNetworkDNSResolver> resolvers) {
    return {Policy(), {Lan(std::move(resolvers))}, lan.Exchange(), [this] { ++rejected; }};
  }
};

std::string Reason(const RelayQueryResult& r) { return r.refusal_reason.value_or("(none)"); }

TEST(RelayServiceTest, RefusalsCarryTheirReason) {
  dnsmsg::Message two = Query("db.corp.example.");
  two.question.push_back(two.question.front());
  dnsmsg::Message chaos = Query("db.corp.example.");
  chaos.question.front().klass = 3;
  RelayFixture f;
  const auto healthy = f.Inputs({Resolver("192.168.1.53", 0, "udp-tcp")});
  struct Case {
    std::string title;
    RelayRequestInputs inputs;
    std::string requester;
    dnsmsg::Message query;
    DNSProxySelector selector;
    std::string reason;
  } cases[] = {
      {"two questions", healthy, "100.64.0.2", two, kSelector, "unsupported-query"},
      {"class CH", healthy, "100.64.0.2", chaos, kSelector, "unsupported-query"},
      {"AXFR", healthy, "100.64.0.2", Query("corp.example.", dnsmsg::kDNSTypeAXFR), kSelector,
       "unsupported-query"},
      {"OPT", healthy, "100.64.0.2", Query("corp.example.", dnsmsg::kDNSTypeOPT), kSelector,
       "unsupported-query"},
      {"not a peer", healthy, "100.64.0.9", Query("db.corp.example."), kSelector, "unknown-peer"},
      {"peer link down", healthy, "100.64.0.3", Query("db.corp.example."), kSelector,
       "unknown-peer"},
      {"no route for the network",
       healthy,
       "100.64.0.2",
       Query("db.corp.example."),
       {{"node", "node-a"}, "other", false},
       "route-not-authorized"},
      {"no route for the source",
       healthy,
       "::ffff:100.64.0.2",
       Query("db.corp.example."),
       {{"net", "office"}, "lan", false},
       "route-not-authorized"},
      {"resolvers unhealthy", f.Inputs({Resolver("192.168.1.53", 53, "udp", false)}), "100.64.0.2",
       Query("db.corp.example."), kSelector, "no-eligible-resolver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RelayQueryResult r = ResolveRelayQuery(
        base::Background(), c.inputs, base::MustParseAddr(c.requester), c.query, true, c.selector);
    EXPECT_EQ(Reason(r), c.reason);
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(r.trace);
    EXPECT_TRUE(base::Is(r.error, ErrDNSProxyRequestRefused));
    // A refusal with a trace requested carries only its reason.
    EXPECT_EQ(DNSRelayTraceMetadataFromQuery(nullptr, r.error),
              (DNSRelayTraceMetadata{c.reason, {}, true, false}));
  }
}

TEST(RelayServiceTest, AnswersThroughTheLanResolversWithinTheRoutePrefixes) {
  RelayFixture f;
  f.lan.Set("192.168.1.53:53", "db.corp.example.", 0, {0, {A("db.corp.example.", "192.168.9.9")}});
  f.lan.Set("192.168.1.54:53", "db.corp.example.", 0, {0, {A("db.corp.example.", "10.1.0.5")}});
  f.lan.Set("192.168.1.54:53", "gone.corp.example.", 0, {dnsmsg::kRcodeNameError});
  const RelayRequestInputs inputs = f.Inputs(
      {Resolver("192.168.1.53", 0, "udp-tcp"), Resolver("::ffff:192.168.1.54", 53, "udp")});

  RelayQueryResult r =
      ResolveRelayQuery(base::Background(), inputs, base::MustParseAddr("100.64.0.2"),
                        Query("db.corp.example.", 255), true, kSelector);
  ASSERT_TRUE(r.reply);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(f.rejected, 1);
  ASSERT_TRUE(r.trace);
  ASSERT_EQ(r.trace->resolver.size(), 1u);
  EXPECT_EQ(r.trace->resolver[0].impl, "relay");
  EXPECT_EQ(r.trace->resolver[0].source, (SourceKey{"node", "node-a"}));
  EXPECT_EQ(DNSRelayTraceMetadataFromQuery(r.trace.get(), r.error),
            (DNSRelayTraceMetadata{
                "",
                {{"192.168.1.53:53", "out-of-policy"}, {"192.168.1.54:53", "answered"}},
                true,
                false}));

  // NXDOMAIN is an answer; without a trace request there is no trace.
  RelayQueryResult nx =
      ResolveRelayQuery(base::Background(), inputs, base::MustParseAddr("100.64.0.2"),
                        Query("gone.corp.example."), false, kSelector);
  ASSERT_TRUE(nx.reply);
  EXPECT_EQ(nx.reply->header.rcode, dnsmsg::kRcodeNameError);
  EXPECT_FALSE(nx.trace);

  // Nothing acceptable: an upstream failure.
  f.lan.Set("192.168.1.54:53", "db.corp.example.", 0, {dnsmsg::kRcodeServerFailure});
  RelayQueryResult failed =
      ResolveRelayQuery(base::Background(), inputs, base::MustParseAddr("100.64.0.2"),
                        Query("db.corp.example."), true, kSelector);
  EXPECT_FALSE(failed.reply);
  EXPECT_FALSE(failed.refusal_reason);
  EXPECT_TRUE(base::Is(failed.error, ErrDNSProxyUpstreamFailed));
  EXPECT_EQ(DNSRelayTraceMetadataFromQuery(failed.trace.get(), failed.error).failure_reason,
            "upstream-failure");
}

TEST(RelayServiceTest, LanResolversOfTheNetwork) {
  const std::vector<base::Prefix> allowed = {base::MustParsePrefix("10.1.0.0/16")};
  const std::vector<Nameserver> list =
      RelayQueryNameservers({Lan({Resolver(" 192.168.1.53 ", 0, "TCP "), Resolver("bad", 53, "udp"),
                                  Resolver("192.168.1.53", 0, "TCP")})},
                            "lan", allowed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].addr.String(), "192.168.1.53:53");
  EXPECT_EQ(list[0].transports, std::vector<std::string>{"tcp"});
  EXPECT_EQ(list[0].match_domains, std::vector<std::string>{"corp.example."});
  EXPECT_EQ(list[0].search_domains, std::vector<std::string>{"corp.example."});
  EXPECT_EQ(list[0].allowed_ips, allowed);
  EXPECT_EQ(list[0].network_id, "lan");
  EXPECT_EQ(LocalResolverTransports("udp-tcp"), (std::vector<std::string>{"udp", "tcp"}));
}

TEST(RelayServiceTest, TraceAttemptsFromSteps) {
  QueryTrace trace;
  BeginResolver(&trace, 0, {"node", "n"}, "relay");
  Step(&trace, "10.1.0.2:53=timeout");
  Step(&trace, "10.1.0.3:53+corp.example.=answered");
  Step(&trace, "ns=none");
  Step(&trace, "cache=miss");
  Step(&trace, "[fd00::1]:53@relay-7=failed");
  Step(&trace, "no equals sign");
  EXPECT_EQ(
      DNSRelayTraceMetadataFromQuery(&trace, base::Error::New("other")),
      (DNSRelayTraceMetadata{
          "route-not-authorized",
          {{"10.1.0.2:53", "timeout"}, {"10.1.0.3:53", "answered"}, {"[fd00::1]:53", "failed"}},
          true,
          false}));
}

}  // namespace relay_service_test
}  // namespace cv::component::dns
