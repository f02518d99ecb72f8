// Query handling of the server: error replies, truncation of large UDP answers, short names
// under the internal suffix, the host's upstream list, and the outcomes of relay queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/test_capture.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::component::dns {
namespace {

using testing::CapturingWriter;
using testing::Query;

const base::AddrPort kHost = base::MustParseAddrPort("100.64.0.7:40000");
const base::AddrPort kPeer = base::MustParseAddrPort("100.64.0.2:40000");
const base::AddrPort kNodeListener = base::MustParseAddrPort("100.64.0.7:53");

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.stages = std::make_shared<testing::RecordingStages>(log_, answers_);
    o.relay = relay_;
    o.dns_manager = manager_;
    o.removal_pause = {};
    server_ = std::make_shared<DNS>(std::move(o));
    ASSERT_FALSE(server_->Start());
    ASSERT_TRUE(server_->BindTunnelAddress(base::MustParsePrefix("100.64.0.7/10")).ok());
  }
  void TearDown() override { server_->Stop(); }

  dnsmsg::Message Serve(const dnsmsg::Message& q, base::AddrPort from = kHost,
                        base::AddrPort to = kServiceAddr, std::string network = "udp") {
    CapturingWriter w(to, from, network);
    server_->ServeDNS(base::Background(), w, q);
    std::vector<dnsmsg::Message> got = w.Messages();
    EXPECT_EQ(got.size(), 1u);
    sizes_ = w.Sizes();
    return got.empty() ? dnsmsg::Message() : got.front();
  }
  void Answers(const std::string& name, const std::string& addr, std::size_t copies = 1) {
    std::lock_guard lock(answers_->mu);
    answers_->simple[name] = addr;
    answers_->copies = copies;
  }

  std::shared_ptr<testing::StageLog> log_ = std::make_shared<testing::StageLog>();
  std::shared_ptr<testing::StageAnswers> answers_ = std::make_shared<testing::StageAnswers>();
  std::shared_ptr<testing::ScriptedRelay> relay_ = std::make_shared<testing::ScriptedRelay>();
  std::shared_ptr<testing::FakeDNSManager> manager_ = std::make_shared<testing::FakeDNSManager>();
  std::shared_ptr<DNS> server_;
  std::vector<std::size_t> sizes_;
};

// Resolvers that keep answers in real response caches, on a clock the test moves.
class CachedQueryTest : public QueryTest {
 protected:
  CachedQueryTest() {
    answers_->response_cache_clock = [this] { return now_; };
  }
  base::Time now_ = base::Time::FromUnix(1714557600, 0);
};

// A cached answer served at once (from the stored bytes) is byte for byte what the handler
// sends for the same query: the name's case as asked, with and without EDNS, DNSSEC OK,
// checking disabled, aged, too long for the client (then truncated by both) or not.
TEST_F(CachedQueryTest, AnswersServedAtOnceAreTheHandlersBytes) {
  auto with_edns = [](dnsmsg::Message q, std::uint16_t size, bool dnssec_ok) {
    q.edns = dnsmsg::Edns{size, 0, dnssec_ok, 0, {}};
    return q;
  };
  auto checking_disabled = [](dnsmsg::Message q) {
    q.header.checking_disabled = true;
    return q;
  };
  auto sent = [&](const dnsmsg::Message& q, bool at_once) {
    CapturingWriter w(kServiceAddr, kHost, "udp");
    if (at_once) {
      EXPECT_TRUE(server_->ServeDNSWithoutWaiting(w, q));
    } else {
      server_->ServeDNS(base::Background(), w, q);
    }
    std::vector<std::vector<std::uint8_t>> written = w.Written();
    EXPECT_EQ(written.size(), 1u);
    return written.empty() ? std::vector<std::uint8_t>() : written.front();
  };
  const dnsmsg::Message plain = Query("HoSt.Example.", dnsmsg::kDNSTypeA, 0x1111);
  struct Case {
    const char* what;
    dnsmsg::Message filled_by;
    dnsmsg::Message asked;
    std::size_t copies;
    std::chrono::seconds age;
  } cases[] = {
      {"plain", plain, plain, 2, std::chrono::seconds(0)},
      {"aged", plain, plain, 2, std::chrono::seconds(25)},
      {"EDNS asked, filled without", plain, with_edns(plain, 1232, false), 2,
       std::chrono::seconds(1)},
      {"no EDNS asked, filled with", with_edns(plain, 1232, false), plain, 2,
       std::chrono::seconds(1)},
      {"EDNS both", with_edns(plain, 4096, false), with_edns(plain, 1400, false), 2,
       std::chrono::seconds(1)},
      {"DNSSEC OK", with_edns(plain, 1232, true), with_edns(plain, 1232, true), 2,
       std::chrono::seconds(1)},
      {"checking disabled", checking_disabled(plain), checking_disabled(plain), 2,
       std::chrono::seconds(1)},
      {"too long for 512 bytes", plain, plain, 40, std::chrono::seconds(1)},
      {"fits 1232 bytes", plain, with_edns(plain, 1232, false), 40, std::chrono::seconds(1)},
  };
  std::uint16_t id = 0x2000;
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    server_->SourceResolvers()->ClearAllCaches(true, false);
    Answers(c.filled_by.question.front().name, "192.0.2.1", c.copies);
    Serve(c.filled_by);  // fills the cache
    now_ = now_.Add(c.age);
    c.asked.header.id = ++id;
    c.asked = *dnsmsg::Unpack(*dnsmsg::Pack(c.asked));  // as it arrives, with its wire bytes
    const std::int64_t before = server_->QueryTotal();
    const std::vector<std::uint8_t> handler = sent(c.asked, false);
    const std::vector<std::uint8_t> at_once = sent(c.asked, true);
    EXPECT_EQ(at_once, handler);
    EXPECT_EQ(server_->QueryTotal(), before + 2);
    const dnsmsg::Message got = *dnsmsg::Unpack(at_once);
    EXPECT_EQ(got.header.id, id);
    EXPECT_EQ(got.question.front().name, "HoSt.Example.");
    EXPECT_EQ(got.edns.has_value(), c.asked.edns.has_value());
    EXPECT_EQ(got.header.truncated, c.copies == 40 && !c.asked.edns);
    if (!got.answer.empty()) {
      EXPECT_EQ(got.answer.front().ttl, 60 - c.age.count());
    }
  }
}

TEST_F(QueryTest, ErrorRepliesKeepTheID) {
  dnsmsg::Message none = Query("x.example.", dnsmsg::kDNSTypeA, 0x1111);
  none.question.clear();
  EXPECT_EQ(Serve(none).header.rcode, dnsmsg::kRcodeFormatError);
  const dnsmsg::Message servfail = Serve(Query("nobody.example.", dnsmsg::kDNSTypeA, 0x2222));
  EXPECT_EQ(servfail.header.id, 0x2222);
  EXPECT_TRUE(servfail.header.response);
  EXPECT_EQ(servfail.header.rcode, dnsmsg::kRcodeServerFailure);
  EXPECT_EQ(server_->QueryTotal(), 2);
}

TEST_F(QueryTest, LargeUDPAnswersAreTruncated) {
  Answers("big.example.", "192.0.2.1", 200);
  const dnsmsg::Message udp = Serve(Query("big.example."));
  EXPECT_TRUE(udp.header.truncated);
  EXPECT_TRUE(udp.answer.empty());
  EXPECT_EQ(udp.question.size(), 1u);
  EXPECT_LE(sizes_.front(), dnsmsg::kMinUDPSize);

  dnsmsg::Message edns_query = Query("big.example.");
  edns_query.edns = dnsmsg::Edns{4096, 0, false, 0, {}};
  EXPECT_FALSE(Serve(edns_query).header.truncated);  // 3,000 bytes fit 4,096
  const dnsmsg::Message tcp = Serve(Query("big.example."), kHost, kServiceAddr, "tcp");
  EXPECT_FALSE(tcp.header.truncated);
  EXPECT_EQ(tcp.answer.size(), 200u);
  EXPECT_GT(sizes_.front(), 3000u);
}

// What needs no waiting is answered on the spot as the full handler answers it: a cached
// answer, a node record. The rest is left to the handler untouched: nothing written or counted,
// no nameserver asked.
TEST_F(QueryTest, AnswersThatNeedNoWaitingAreServedAtOnce) {
  auto at_once = [&](const dnsmsg::Message& q, base::AddrPort from = kHost,
                     base::AddrPort to = kServiceAddr) -> std::optional<dnsmsg::Message> {
    CapturingWriter w(to, from, "udp");
    const bool answered = server_->ServeDNSWithoutWaiting(w, q);
    std::vector<dnsmsg::Message> got = w.Messages();
    EXPECT_EQ(got.size(), answered ? 1u : 0u);
    if (!answered || got.empty()) return std::nullopt;
    return got.front();
  };
  // The host's resolvers stand for nameservers in these stages.
  const auto asks_no_nameserver =
      ::testing::Each(::testing::Not(::testing::MatchesRegex("simple:[0-9]+\\.resolve .*")));
  Answers("db.example.", "192.0.2.1");
  Answers("e.example.", "192.0.2.2");
  (void)log_->Take();
  const dnsmsg::Message plain = Query("db.example.", dnsmsg::kDNSTypeA, 0x1111);
  EXPECT_FALSE(at_once(plain));
  EXPECT_THAT(log_->Take(), asks_no_nameserver);
  EXPECT_EQ(server_->QueryTotal(), 0);

  const dnsmsg::Message full = Serve(plain);  // fills the cache
  (void)log_->Take();
  dnsmsg::Message again = plain;
  again.header.id = 0x2222;
  std::optional<dnsmsg::Message> hit = at_once(again);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->header.id, 0x2222);
  EXPECT_EQ(hit->answer, full.answer);
  EXPECT_FALSE(hit->edns.has_value());
  EXPECT_EQ(server_->QueryTotal(), 2);
  {
    std::lock_guard lock(answers_->mu);
    answers_->records["node.example."] = "100.64.0.9";
  }
  hit = at_once(Query("node.example."));
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->answer.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::AddressRdata>(hit->answer.front().data).addr.String(), "100.64.0.9");
  EXPECT_THAT(log_->Take(), asks_no_nameserver);

  // The OPT record follows the query, whichever query filled the cache.
  dnsmsg::Message edns = again;
  edns.edns = dnsmsg::Edns{1232, 0, false, 0, {}};
  hit = at_once(edns);
  ASSERT_TRUE(hit && hit->edns);
  EXPECT_EQ(hit->edns->udp_size, 1232);
  dnsmsg::Message e = Query("e.example.");
  e.edns = edns.edns;
  ASSERT_TRUE(Serve(e).edns.has_value());
  e.edns.reset();
  hit = at_once(e);
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->edns.has_value());
  EXPECT_EQ(server_->QueryTotal(), 6);
  (void)log_->Take();

  // Left to the handler: a relay query from a peer, a short internal name, a name an inventory
  // zone may hold.
  EXPECT_FALSE(at_once(again, kPeer, kNodeListener));
  EXPECT_FALSE(at_once(Query("db.corvanet.internal.")));
  EXPECT_TRUE(log_->Take().empty());
  {
    std::lock_guard lock(answers_->mu);
    answers_->inventory["db.example."] = "10.0.0.1";
  }
  EXPECT_FALSE(at_once(again));
  EXPECT_THAT(log_->Take(), asks_no_nameserver);
  EXPECT_EQ(server_->QueryTotal(), 6);
}

TEST_F(QueryTest, ShortNamesUnderTheInternalSuffix) {
  connectivity::ResolvedPolicySnapshot snap;
  snap.local_node_id = "node-self";
  connectivity::ResolvedPeer peer;
  peer.node_id = "node-a";
  peer.address = base::MustParseAddr("100.64.0.2");
  peer.requirement.permanent_route = true;
  snap.peers = {peer};
  server_->SourceResolvers()->SetOrganizationDomain("corp.example");
  server_->SourceResolvers()->SetConnectivitySnapshot(snap);
  {
    std::lock_guard lock(answers_->mu);
    answers_->records["node-a.corp.example."] = "100.64.0.2";
    answers_->records["printer."] = "10.0.0.9";
  }
  // A node's name: asked as its record, answered under the name as asked.
  dnsmsg::Message r = Serve(Query("Node-A.corvanet.internal.", dnsmsg::kDNSTypeA, 0x3333));
  EXPECT_EQ(r.header.id, 0x3333);
  ASSERT_EQ(r.answer.size(), 1u);
  EXPECT_EQ(r.answer.front().name, "Node-A.corvanet.internal.");
  EXPECT_EQ(r.question.front().name, "Node-A.corvanet.internal.");
  // No node of that name: the bare label.
  r = Serve(Query("printer.corvanet.internal."));
  ASSERT_EQ(r.answer.size(), 1u);
  EXPECT_EQ(r.answer.front().name, "printer.corvanet.internal.");
  // Two labels before the suffix are passed on unchanged.
  (void)log_->Take();
  (void)Serve(Query("a.b.corvanet.internal."));
  const std::vector<std::string> calls = log_->Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "records:2.resolve a.b.corvanet.internal."),
            calls.end());
}

TEST_F(QueryTest, HostUpstreamsLeaveOutTheServiceItself) {
  manager_->SetResolvers({
      {base::MustParseAddrPort("100.100.0.53:53"), "corvanet", {}, {}},
      {base::MustParseAddrPort("100.100.0.53:53"), "resolvconf", {}, {}},
      {base::MustParseAddrPort("100.64.0.7:53"), "resolvconf", {}, {}},
      {base::MustParseAddrPort("192.168.1.1:53"), "resolvconf", {}, {}},
      {base::MustParseAddrPort("192.168.1.1:53"), "dhcp", {}, {}},
  });
  server_->Stop();
  ASSERT_FALSE(server_->Start());
  const SourceResolverContext any =
      server_->SourceResolvers()->GetOrCreateSourceResolver({"any", ""})->GetContext();
  ASSERT_EQ(any.remote_resolvers.size(), 1u);
  EXPECT_EQ(any.remote_resolvers.front().addr.String(), "192.168.1.1:53");

  manager_->SetResolvers({});
  manager_->SetEntries({{base::MustParseAddrPort("100.100.0.53:53"), "other"},
                        {base::MustParseAddrPort("10.0.0.2:53"), "other"},
                        {base::MustParseAddrPort("10.0.0.2:53"), "again"}});
  server_->Stop();
  ASSERT_FALSE(server_->Start());
  const SourceResolverContext from_entries =
      server_->SourceResolvers()->GetOrCreateSourceResolver({"any", ""})->GetContext();
  ASSERT_EQ(from_entries.remote_resolvers.size(), 1u);
  EXPECT_EQ(from_entries.remote_resolvers.front().addr.String(), "10.0.0.2:53");
}

TEST_F(QueryTest, RelayQueriesAndTheirCounters) {
  const RelayProxyMetrics& m = server_->proxy_metrics().relay;
  // From the host to its own tunnel address: ordinary.
  EXPECT_EQ(Serve(Query("nobody.example."), kHost, kNodeListener).header.rcode,
            dnsmsg::kRcodeServerFailure);
  EXPECT_EQ(m.messages_received.load(), 0u);

  // From a peer without the private option.
  EXPECT_EQ(Serve(Query("x.example."), kPeer, kNodeListener).header.rcode, dnsmsg::kRcodeRefused);
  EXPECT_EQ(m.requests_refused.load(), 1u);
  EXPECT_EQ(m.malformed_selector.load(), 1u);
  EXPECT_EQ(m.messages_authorized.load(), 0u);

  relay_->selector = DNSProxySelector{{"net", "office"}, "lab", false};
  relay_->refusal = "unknown-peer";
  EXPECT_EQ(Serve(Query("x.example."), kPeer, kNodeListener).header.rcode, dnsmsg::kRcodeRefused);
  EXPECT_EQ(m.unknown_peer.load(), 1u);
  relay_->refusal.reset();
  relay_->error = base::Error::New("upstream-failure");
  EXPECT_EQ(Serve(Query("x.example."), kPeer, kNodeListener).header.rcode,
            dnsmsg::kRcodeServerFailure);
  EXPECT_EQ(m.messages_authorized.load(), 1u);
  EXPECT_EQ(m.upstream_failures.load(), 1u);

  relay_->error = {};
  const dnsmsg::Message q = Query("big.lab.example.", dnsmsg::kDNSTypeA, 0x5555);
  dnsmsg::Message reply = testing::Answer(q, "10.9.0.1", 44);  // about 700 bytes
  reply.header.id = 1;
  reply.edns = dnsmsg::Edns{1232, 0, false, 0, {{kDNSProxyOptionCode, {1}}, {10, {2}}}};
  relay_->reply = reply;
  const dnsmsg::Message udp = Serve(q, kPeer, kNodeListener);
  EXPECT_TRUE(udp.header.truncated);
  EXPECT_TRUE(udp.answer.empty());
  EXPECT_FALSE(udp.edns.has_value());
  const dnsmsg::Message tcp = Serve(q, kPeer, kNodeListener, "tcp");
  EXPECT_EQ(tcp.header.id, 0x5555);
  EXPECT_EQ(tcp.answer.size(), 44u);
  ASSERT_TRUE(tcp.edns.has_value());
  ASSERT_EQ(tcp.edns->options.size(), 1u);  // the private option is gone
  EXPECT_EQ(tcp.edns->options.front().code, 10);
  EXPECT_EQ(m.upstream_replies_returned.load(), 2u);
  EXPECT_EQ(m.messages_received.load(), 5u);
}

// The trace log line ends with the trace's summary, named by the component's namers; below
// trace level the summary is never built, so the namers are never asked.
TEST_F(QueryTest, TraceLogLineCarriesTheSummary) {
  for (const bool trace_level : {false, true}) {
    SCOPED_TRACE(trace_level);
    logging::test::LogCapture capture;
    capture.Init({logging::WithLevelOverrides(
        {{"DNSQ", trace_level ? logging::kTraceLevel : logging::kInfoLevel}})});
    ServerOptions o;
    o.log = logging::NewLogger("DNSQ");
    o.stages = std::make_shared<testing::RecordingStages>(log_, answers_);
    o.relay = relay_;
    auto server = std::make_shared<DNS>(std::move(o));
    int asked = 0;
    server->SetTraceNameResolvers(
        [&](const SourceKey& key) {
          ++asked;
          return key.type == "any" ? "host" : "";
        },
        [&](const std::string&) {
          ++asked;
          return std::string();
        });
    ASSERT_FALSE(server->Start());
    Answers("db.example.", "192.0.2.1");
    CapturingWriter w(kServiceAddr, kHost, "udp");
    server->ServeDNS(base::Background(), w, Query("db.example.", dnsmsg::kDNSTypeA, 0x4444));
    server->Stop();
    const std::string console = capture.Console();
    if (!trace_level) {
      EXPECT_EQ(asked, 0);
      EXPECT_EQ(console.find("db.example"), std::string::npos) << console;
      continue;
    }
    EXPECT_GT(asked, 0);
    EXPECT_THAT(console,
                ::testing::ContainsRegex("DNS q#[1-9][0-9]* \\([^)]*\\) 'db.example.' 1 from "
                                         "100.64.0.7:40000: answered \\| \\[[0-9?]+ host\\]: "));
  }
}

}  // namespace
}  // namespace cv::component::dns
