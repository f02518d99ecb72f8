#include "pkg/runtime/component/dns/simple_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"

namespace cv::component::dns {
namespace simple_store_test {

using testing::A;
using testing::Query;
using testing::Scripted;
using testing::Upstream;

std::vector<std::string> Steps(const QueryTrace& trace) {
  return trace.resolver.empty() ? std::vector<std::string>{} : trace.resolver.back().steps;
}

std::vector<std::string> Addrs(const std::vector<Nameserver>& list) {
  std::vector<std::string> out;
  for (const Nameserver& ns : list) out.push_back(ns.addr.String());
  return out;
}

TEST(SimpleStoreTest, OrderByLongestCoveringDomain) {
  const std::vector<Nameserver> list = {Upstream("10.0.0.1:53", {"corp.example."}),
                                        Upstream("10.0.0.2:53", {"dept.corp.example."}),
                                        Upstream("10.0.0.3:53")};
  EXPECT_EQ(Addrs(OrderedNameservers(list, "host.dept.corp.example.")),
            (std::vector<std::string>{"10.0.0.2:53", "10.0.0.1:53", "10.0.0.3:53"}));
  EXPECT_EQ(Addrs(OrderedNameservers(list, "host.other.example.")),
            std::vector<std::string>{"10.0.0.3:53"});
  EXPECT_EQ(Addrs(OrderedNameservers(list, "HOST.Corp.Example.")),
            (std::vector<std::string>{"10.0.0.1:53", "10.0.0.3:53"}));
  Nameserver reverse = Upstream("10.0.0.4:53", {"lan.example."});
  reverse.reverse_zones = {"1.10.in-addr.arpa."};
  EXPECT_EQ(Addrs(OrderedNameservers({reverse}, "3.2.1.10.in-addr.arpa.")),
            std::vector<std::string>{"10.0.0.4:53"});
  // The same address twice: only the first placed is asked.
  EXPECT_EQ(Addrs(OrderedNameservers({Upstream("10.0.0.1:53", {"a.example."}),
                                      Upstream("10.0.0.1:53", {"b.a.example."})},
                                     "x.b.a.example.")),
            std::vector<std::string>{"10.0.0.1:53"});
}

struct StoreRun {
  std::optional<dnsmsg::Message> reply;
  std::vector<std::string> steps;
  std::vector<std::string> calls;
};

StoreRun Resolve(testing::ScriptedUpstreams& upstreams, const std::vector<Nameserver>& list,
                 const dnsmsg::Message& query, std::atomic<int>* rejected = nullptr) {
  auto store = NewSimpleNameserverStore(upstreams.Exchange());
  store->Update({"any", ""}, list);
  if (rejected) store->SetAnswerPolicyRejected([rejected] { ++*rejected; });
  QueryTrace trace;
  StageResult r = store->Resolve(base::Background(), query, &trace);
  EXPECT_FALSE(r.error);
  return {std::move(r.reply), Steps(trace), upstreams.Calls()};
}

TEST(SimpleStoreTest, OutcomesOfEachUpstream) {
  const std::string name = "host.example.";
  struct Case {
    std::string title;
    std::vector<Scripted> first_two;
    bool answered;
    std::vector<std::string> steps;
  } cases[] = {
      {"NXDOMAIN ends the resolution",
       {{dnsmsg::kRcodeNameError}, {}},
       true,
       {"10.0.0.1:53=answered"}},
      {"SERVFAIL is skipped",
       {{dnsmsg::kRcodeServerFailure}, {0, {A(name, "10.0.0.9")}}},
       true,
       {"10.0.0.1:53=servfail", "10.0.0.2:53=answered"}},
      {"failure, silence",
       {{0, {}, {}, base::Error::New("refused")}, {0, {}, {}, {}, true}},
       false,
       {"10.0.0.1:53=failed", "10.0.0.2:53=empty"}},
      {"timeout",
       {{0, {}, {}, base::Wrap(base::DeadlineExceeded, "read")}, {dnsmsg::kRcodeRefused}},
       true,
       {"10.0.0.1:53=timeout", "10.0.0.2:53=answered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testing::ScriptedUpstreams upstreams;
    upstreams.Set("10.0.0.1:53", name, 0, c.first_two[0]);
    upstreams.Set("10.0.0.2:53", name, 0, c.first_two[1]);
    StoreRun run = Resolve(upstreams, {Upstream("10.0.0.1:53"), Upstream("10.0.0.2:53")},
                           *dnsmsg::Unpack(*dnsmsg::Pack(Query(name, dnsmsg::kDNSTypeA, 0x7777))));
    EXPECT_EQ(run.reply.has_value(), c.answered);
    EXPECT_EQ(run.steps, c.steps);
    if (run.reply) {
      EXPECT_EQ(run.reply->header.id, 0x7777);
    }
  }
}

TEST(SimpleStoreTest, NoUpstreamWritesNsNone) {
  testing::ScriptedUpstreams upstreams;
  StoreRun run = Resolve(upstreams, {}, Query("host.example."));
  EXPECT_FALSE(run.reply);
  EXPECT_EQ(run.steps, std::vector<std::string>{"ns=none"});
  run = Resolve(upstreams, {Upstream("10.0.0.1:53", {"corp.example."})}, Query("host.example."));
  EXPECT_EQ(run.steps, std::vector<std::string>{"ns=none"});
}

TEST(SimpleStoreTest, OutOfPolicyAnswerIsSkippedAndCounted) {
  testing::ScriptedUpstreams upstreams;
  const std::string name = "db.corp.example.";
  upstreams.Set("10.0.0.1:53", name, 0, {0, {A(name, "192.168.1.1")}});
  upstreams.Set("10.0.0.2:53", name, 0, {0, {A(name, "10.1.0.7")}});
  const std::vector<base::Prefix> allowed = {base::MustParsePrefix("10.1.0.0/16")};
  std::atomic<int> rejected{0};
  StoreRun run = Resolve(
      upstreams, {Upstream("10.0.0.1:53", {}, allowed), Upstream("10.0.0.2:53", {}, allowed)},
      Query(name), &rejected);
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.steps,
            (std::vector<std::string>{"10.0.0.1:53=out-of-policy", "10.0.0.2:53=answered"}));
  EXPECT_EQ(rejected.load(), 1);
}

TEST(SimpleStoreTest, SingleLabelNamesTrySearchDomainsFirst) {
  testing::ScriptedUpstreams upstreams;
  upstreams.Set("10.0.0.1:53", "db.corp.example.", 0,
                {0, {A("db.corp.example.", "10.1.0.7"), A("other.example.", "10.1.0.8")}});
  Nameserver ns = Upstream("10.0.0.1:53");
  ns.search_domains = {"lab.example.", "corp.example."};
  StoreRun run = Resolve(upstreams, {ns}, Query("DB."));
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.steps, (std::vector<std::string>{"10.0.0.1:53+lab.example.=NXDOMAIN",
                                                 "10.0.0.1:53+corp.example.=answered"}));
  EXPECT_EQ(run.calls, (std::vector<std::string>{"10.0.0.1:53 db.lab.example. A",
                                                 "10.0.0.1:53 db.corp.example. A"}));
  EXPECT_EQ(run.reply->question.front().name, "DB.");
  EXPECT_EQ(run.reply->answer[0].name, "DB.");
  EXPECT_EQ(run.reply->answer[1].name, "other.example.");
}

TEST(SimpleStoreTest, UpdateReportsChanges) {
  testing::ScriptedUpstreams upstreams;
  auto store = NewSimpleNameserverStore(upstreams.Exchange());
  const std::vector<Nameserver> list = {Upstream("10.0.0.1:53")};
  EXPECT_TRUE(store->Update({"any", ""}, list));
  EXPECT_FALSE(store->Update({"any", ""}, list));
  EXPECT_TRUE(store->Update({"node", "n1"}, list));
  EXPECT_TRUE(store->Update({"node", "n1"}, {Upstream("10.0.0.1:53", {"a."})}));
  EXPECT_EQ(store->ClearLearning(), 0u);
}

TEST(SimpleStoreTest, NameRules) {
  EXPECT_EQ(ExpandedQueryName("Host.", "  Corp.Example "), "host.corp.example.");
  EXPECT_EQ(ExpandedQueryName("", "corp.example."), "");
  EXPECT_EQ(ExpandedQueryName("host", "."), "");
  EXPECT_TRUE(HasDNSSuffix("a.Corp.Example.", "corp.example"));
  EXPECT_TRUE(HasDNSSuffix("corp.example.", "corp.example."));
  EXPECT_FALSE(HasDNSSuffix("acorp.example.", "corp.example."));
  EXPECT_FALSE(HasDNSSuffix("corp.example.", ""));
  EXPECT_EQ(NormalizeLearningQueryName(" Host.Example "), "host.example.");
  EXPECT_EQ(ResolverKey(testing::Upstream("[fd00::1]:53")), "||[fd00::1]:53");
}

}  // namespace simple_store_test
}  // namespace cv::component::dns
