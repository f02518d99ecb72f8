#include "pkg/runtime/component/dns/adaptive_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"

namespace cv::component::dns {
namespace adaptive_store_test {

using testing::A;
using testing::Query;
using testing::Scripted;

const std::vector<base::Prefix> kAllowed = {base::MustParsePrefix("10.1.0.0/16")};

Nameserver Relay(const std::string& serial, const std::string& addr) {
  Nameserver ns = testing::Upstream(addr, {}, kAllowed);
  ns.peer_serial = serial;
  ns.network_id = "net-1";
  ns.proxy = DNSProxyUpstream{DNSProxySelector{{"node", "self"}, "net-1", false}};
  return ns;
}

struct Fixture {
  base::Time now = base::Time::FromUnix(1714557600, 0);
  testing::ScriptedUpstreams upstreams;
  std::shared_ptr<AdaptiveNameserverStore> store =
      NewAdaptiveNameserverStore("peers", 64, upstreams.Exchange(), [this] { return now; });
  const Nameserver x = Relay("relay-x", "100.64.0.10:53");
  const Nameserver y = Relay("relay-y", "100.64.0.11:53");

  Fixture() { EXPECT_TRUE(store->Update({"node", "self"}, {y, x})); }

  std::vector<std::string> Steps(const std::string& name) {
    QueryTrace trace;
    (void)store->Resolve(base::Background(), Query(name), &trace);
    now = now.Add(std::chrono::seconds(1));
    return trace.resolver.empty() ? std::vector<std::string>{} : trace.resolver.back().steps;
  }
};

TEST(AdaptiveStoreTest, PreferredRelayIsAskedFirst) {
  Fixture f;
  const std::string name = "host.example.com.";
  f.upstreams.Set("100.64.0.11:53", name, 0, {dnsmsg::kRcodeServerFailure});
  f.upstreams.Set("100.64.0.10:53", name, 0, {0, {A(name, "10.1.0.5")}});
  EXPECT_EQ(f.Steps(name), (std::vector<std::string>{"100.64.0.11:53@relay-y=SERVFAIL",
                                                     "100.64.0.10:53@relay-x=answered"}));
  EXPECT_EQ(f.Steps("Host.Example.Com"),
            std::vector<std::string>{"100.64.0.10:53@relay-x=answered"});
  const auto entries = f.store->SnapshotLearningEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].query_name, name);
  ASSERT_TRUE(entries[0].preferred_proxy);
  EXPECT_EQ(entries[0].preferred_proxy->relay_node_id, "relay-x");
  EXPECT_EQ(entries[0].preferred_proxy->proxy_addr, "100.64.0.10:53");
}

TEST(AdaptiveStoreTest, OutOfPolicyRelayIsSkippedUntilTheListChanges) {
  Fixture f;
  int rejected = 0;
  f.store->SetAnswerPolicyRejected([&] { ++rejected; });
  const std::string name = "db.example.";
  f.upstreams.Set("100.64.0.11:53", name, 0, {0, {A(name, "192.168.7.7")}});
  f.upstreams.Set("100.64.0.10:53", name, 0, {0, {A(name, "172.16.0.1")}});
  EXPECT_EQ(f.Steps(name),
            (std::vector<std::string>{"100.64.0.11:53@relay-y=out-of-policy",
                                      "100.64.0.10:53@relay-x=out-of-policy", "peers=failed"}));
  EXPECT_EQ(rejected, 2);
  EXPECT_EQ(f.Steps(name), std::vector<std::string>{"peers=skipped"});
  // The same list changes nothing; a list without y drops what was learnt of y.
  EXPECT_FALSE(f.store->Update({"node", "self"}, {f.y, f.x}));
  EXPECT_EQ(f.Steps(name), std::vector<std::string>{"peers=skipped"});
  EXPECT_TRUE(f.store->Update({"node", "self"}, {f.x}));
  ASSERT_EQ(f.store->SnapshotLearningEntries().size(), 1u);
  EXPECT_EQ(f.store->SnapshotLearningEntries()[0].failed_proxies.size(), 1u);
  EXPECT_TRUE(f.store->Update({"node", "self"}, {f.y}));
  EXPECT_TRUE(f.store->SnapshotLearningEntries().empty());
  EXPECT_EQ(f.Steps(name),
            (std::vector<std::string>{"100.64.0.11:53@relay-y=out-of-policy", "peers=failed"}));
  EXPECT_EQ(f.store->ClearLearning(), 1u);
}

TEST(AdaptiveStoreTest, MappedAddressThatPassedValidationIsLearntPreferred) {
  Fixture f;
  const std::string name = "v6.example.";
  f.upstreams.Set("100.64.0.11:53", name, 0, {0, {A(name, "::ffff:10.1.0.9")}});
  EXPECT_EQ(f.Steps(name), std::vector<std::string>{"100.64.0.11:53@relay-y=answered"});
  const auto entries = f.store->SnapshotLearningEntries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].preferred_proxy);
  EXPECT_EQ(entries[0].preferred_proxy->relay_node_id, "relay-y");
  EXPECT_TRUE(entries[0].failed_proxies.empty());
}

TEST(AdaptiveStoreTest, NonzeroCodesAndNonAddressAnswersTeachNothing) {
  Fixture f;
  f.upstreams.Set("100.64.0.11:53", "n.example.", 0, {dnsmsg::kRcodeNameError});
  f.upstreams.Set("100.64.0.10:53", "n.example.", 0, {0, {A("n.example.", "10.1.0.1")}});
  EXPECT_EQ(f.Steps("n.example."), (std::vector<std::string>{"100.64.0.11:53@relay-y=NXDOMAIN",
                                                             "100.64.0.10:53@relay-x=answered"}));
  auto entries = f.store->SnapshotLearningEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].failed_proxies.empty());  // y's NXDOMAIN is not learnt

  // A CNAME whose target a follow-up lookup shows inside, and a TXT answer.
  f.upstreams.Set("100.64.0.11:53", "c.example.", 0,
                  {0, {testing::CNAME("c.example.", "m.example.")}});
  f.upstreams.Set("100.64.0.11:53", "m.example.", dnsmsg::kDNSTypeA,
                  {0, {A("m.example.", "10.1.0.2")}});
  dnsmsg::Record txt{"t.example.", dnsmsg::kDNSTypeTXT, dnsmsg::kClassIN, 60,
                     dnsmsg::TXTRdata{{"x"}}};
  f.upstreams.Set("100.64.0.11:53", "t.example.", 0, {0, {txt}});
  EXPECT_EQ(f.Steps("c.example."), std::vector<std::string>{"100.64.0.11:53@relay-y=answered"});
  EXPECT_EQ(f.Steps("t.example."), std::vector<std::string>{"100.64.0.11:53@relay-y=answered"});
  EXPECT_EQ(f.store->SnapshotLearningEntries().size(), 1u);
}

TEST(AdaptiveStoreTest, EvictionPruningAndSnapshotOrder) {
  Fixture f;
  for (int i = 0; i < 65; ++i) {
    const std::string name = "h" + std::to_string(i) + ".example.";
    f.upstreams.Set("100.64.0.11:53", name, 0, {0, {A(name, "10.1.0.1")}});
    f.Steps(name);
  }
  const auto entries = f.store->SnapshotLearningEntries();
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries.front().query_name, "h64.example.");
  EXPECT_EQ(entries.back().query_name, "h1.example.");
  for (const auto& e : entries) EXPECT_NE(e.query_name, "h0.example.");
}

TEST(AdaptiveStoreTest, SummarySteps) {
  testing::ScriptedUpstreams upstreams;
  auto store = NewAdaptiveNameserverStore("peers", 64, upstreams.Exchange());
  QueryTrace trace;
  EXPECT_FALSE(store->Resolve(base::Background(), Query("a.example."), &trace).reply);
  dnsmsg::Message none = Query("a.example.");
  none.question.clear();
  EXPECT_FALSE(store->Resolve(base::Background(), none, &trace).reply);
  Nameserver routed = Relay("r", "100.64.0.1:53");
  routed.match_domains = {"corp.example."};
  store->Update({"node", "n"}, {routed});
  EXPECT_FALSE(store->Resolve(base::Background(), Query("a.example."), &trace).reply);
  EXPECT_EQ(trace.resolver.back().steps,
            (std::vector<std::string>{"peers=none", "peers=invalid", "peers=skipped"}));
}

}  // namespace adaptive_store_test
}  // namespace cv::component::dns
