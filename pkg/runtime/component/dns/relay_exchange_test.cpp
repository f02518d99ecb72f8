#include "pkg/runtime/component/dns/relay_exchange.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/runtime/component/dns/dns_relay.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"
#include "pkg/runtime/component/dns/relay_trace_collector.h"

namespace cv::component::dns {
namespace relay_exchange_test {

using Bytes = std::vector<std::uint8_t>;
using testing::A;
using testing::Query;

// The relay's side: from the proxied query it received, the bytes it sends back.
using Responder = std::function<Bytes(const dnsmsg::Message& query, bool tcp)>;

// What one connection saw; outlives the connection.
struct ConnLog {
  std::vector<dnsmsg::Message> sent;
  bool closed = false;
};

class ScriptedConn final : public platstack::Conn {
 public:
  ScriptedConn(Responder responder, bool tcp, std::shared_ptr<ConnLog> log)
      : responder_(std::move(responder)), tcp_(tcp), log_(std::move(log)) {}

  base::Result<std::size_t> Read(const base::Context&, std::span<std::uint8_t> buf) override {
    if (pending_.empty()) return base::Error::New("nothing to read");
    const std::size_t n = tcp_ ? std::min(buf.size(), pending_.size()) : pending_.size();
    std::copy_n(pending_.begin(), std::min(n, buf.size()), buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<std::size_t> Write(const base::Context&,
                                  std::span<const std::uint8_t> data) override {
    std::span<const std::uint8_t> msg = tcp_ ? data.subspan(2) : data;
    base::Result<dnsmsg::Message> q = dnsmsg::Unpack(msg);
    if (!q.ok()) return q.error();
    log_->sent.push_back(*q);
    Bytes out = responder_(*q, tcp_);
    if (tcp_ && !out.empty()) {
      pending_.push_back(static_cast<std::uint8_t>(out.size() >> 8));
      pending_.push_back(static_cast<std::uint8_t>(out.size()));
    }
    pending_.insert(pending_.end(), out.begin(), out.end());
    return data.size();
  }
  void AsyncRead(const base::Context&, std::span<std::uint8_t>,
                 platstack::AsyncHandler<std::size_t>) override {}
  void AsyncWrite(const base::Context&, std::span<const std::uint8_t>,
                  platstack::AsyncHandler<std::size_t>) override {}
  base::Error Close() override {
    log_->closed = true;
    return {};
  }
  base::AddrPort LocalAddr() const override { return {}; }
  base::AddrPort RemoteAddr() const override { return {}; }

 private:
  Responder responder_;
  bool tcp_;
  std::shared_ptr<ConnLog> log_;
  std::deque<std::uint8_t> pending_;
};

class ScriptedDialer final : public DNSProxyTunnelDialer {
 public:
  explicit ScriptedDialer(Responder responder) : responder_(std::move(responder)) {}

  base::Result<std::unique_ptr<platstack::Conn>> DialUDP(const base::Context&, const base::Addr&,
                                                         const base::AddrPort&,
                                                         platstack::Direction d) override {
    return Dial(false, d);
  }
  base::Result<std::unique_ptr<platstack::Conn>> DialTCP(const base::Context&, const base::Addr&,
                                                         const base::AddrPort&,
                                                         platstack::Direction d) override {
    if (fail_tcp) return base::Error::New("platstack dial tcp refused");
    return Dial(true, d);
  }

  std::vector<std::string> dials;
  std::vector<std::shared_ptr<ConnLog>> conns;
  bool fail_tcp = false;

 private:
  base::Result<std::unique_ptr<platstack::Conn>> Dial(bool tcp, platstack::Direction d) {
    dials.push_back(std::string(tcp ? "tcp " : "udp ") + std::string(d));
    conns.push_back(std::make_shared<ConnLog>());
    return std::unique_ptr<platstack::Conn>(
        std::make_unique<ScriptedConn>(responder_, tcp, conns.back()));
  }
  Responder responder_;
};

struct Counters final : DNSRequesterProxyObserver {
  int sent = 0, replies = 0, retries = 0, failures = 0;
  void RecordMessageSent() override { ++sent; }
  void RecordReplyReceived() override { ++replies; }
  void RecordTCPRetry() override { ++retries; }
  void RecordTransportFailure() override { ++failures; }
};

Nameserver RelayNs() {
  Nameserver ns = testing::Upstream("100.64.0.10:53");
  ns.peer_serial = "relay-7";
  ns.network_id = "lan";
  ns.proxy = DNSProxyUpstream{DNSProxySelector{{"node", "self"}, "lan", false}};
  return ns;
}

// An answer with a relay trace option and an unrelated option.
Bytes Answer(const dnsmsg::Message& q, bool truncated = false) {
  dnsmsg::Message r = dnsmsg::MakeReply(q);
  r.header.truncated = truncated;
  if (!truncated) r.answer = {A(q.question.front().name, "10.1.0.5")};
  r.edns = dnsmsg::Edns{};
  r.edns->options = {{10, {1, 2}}};
  r = *WithDNSRelayTraceResponse(r, {"", {{"192.168.1.53:53", "answered"}}, true, false});
  return *dnsmsg::Pack(r);
}

ExchangeResult Exchange(ScriptedDialer& dialer, Counters& counters, const base::Context& ctx,
                        const Nameserver& ns = RelayNs()) {
  return ExchangeWithRemoteRelayDialerObserved(ctx, Query("db.corp.example.", 1, 0x3131),
                                               base::MustParseAddr("100.64.0.7"), &dialer, ns,
                                               &counters);
}

TEST(RelayExchangeTest, UdpAnswerWithoutOptionAndWithoutTraceRequest) {
  ScriptedDialer dialer([](const dnsmsg::Message& q, bool) { return Answer(q); });
  Counters c;
  ExchangeResult r = Exchange(dialer, c, base::Background());
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.label, "100.64.0.10:53@relay-7");
  EXPECT_EQ(r.reply->header.id, 0x3131);
  EXPECT_EQ(r.reply->edns->options, (std::vector<dnsmsg::EdnsOption>{{10, {1, 2}}}));
  EXPECT_EQ(dialer.dials, std::vector<std::string>{"udp outbound"});
  ASSERT_EQ(dialer.conns[0]->sent.size(), 1u);
  base::Result<SelectorExtraction> sent = ExtractDNSProxySelector(dialer.conns[0]->sent[0]);
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(sent->selector.trace_requested);
  EXPECT_TRUE(dialer.conns[0]->closed);
  EXPECT_EQ(std::tie(c.sent, c.replies, c.retries, c.failures), std::make_tuple(1, 1, 0, 0));
}

TEST(RelayExchangeTest, TruncatedUdpReplyRetriesOverTcp) {
  ScriptedDialer dialer([](const dnsmsg::Message& q, bool tcp) { return Answer(q, !tcp); });
  Counters c;
  auto collector = std::make_shared<DNSDiagnosticTraceCollector>();
  ExchangeResult r = Exchange(dialer, c, WithDNSTraceCollector(base::Background(), collector));
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_TRUE(r.reply);
  EXPECT_FALSE(r.reply->header.truncated);
  EXPECT_EQ(dialer.dials, (std::vector<std::string>{"udp outbound", "tcp outbound"}));
  EXPECT_EQ(std::tie(c.sent, c.replies, c.retries, c.failures), std::make_tuple(2, 2, 1, 0));
  EXPECT_TRUE(ExtractDNSProxySelector(dialer.conns[1]->sent[0])->selector.trace_requested);
  const std::vector<DNSRelayTraceObservation> seen = collector->Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].relay_node_id, "relay-7");
  EXPECT_EQ(seen[0].proxy_endpoint, "100.64.0.10:53");
  EXPECT_TRUE(seen[0].present);
  EXPECT_EQ(seen[0].metadata.attempts.size(), 1u);
  EXPECT_EQ(seen[0].error, "");
}

TEST(RelayExchangeTest, FailuresAndTheirCounts) {
  auto reply_with = [](std::function<void(dnsmsg::Message&)> change) {
    return [change](const dnsmsg::Message& q, bool) {
      dnsmsg::Message r = *dnsmsg::Unpack(Answer(q));
      change(r);
      return *dnsmsg::Pack(r);
    };
  };
  struct Case {
    std::string title;
    Responder responder;
    bool collector;
    bool fail_tcp;
    std::string error;
    std::tuple<int, int, int, int> counts;  // sent, replies, retries, failures
  } cases[] = {
      {"wrong ID",
       reply_with([](dnsmsg::Message& r) { r.header.id ^= 1; }),
       false,
       false,
       "invalid DNS proxy response transaction",
       {1, 0, 0, 1}},
      {"not a response",
       reply_with([](dnsmsg::Message& r) { r.header.response = false; }),
       false,
       false,
       "invalid DNS proxy response transaction",
       {1, 0, 0, 1}},
      {"malformed trace with a collector",
       reply_with([](dnsmsg::Message& r) {
         r.edns->options.back().data = {1, 2, 8, 0, 0};
       }),
       true,
       false,
       "invalid DNS relay trace flags",
       {1, 0, 0, 1}},
      {"TCP reply of 11 bytes",
       [](const dnsmsg::Message& q, bool tcp) { return tcp ? Bytes(11, 0) : Answer(q, true); },
       false,
       false,
       "DNS proxy TCP response is 11 bytes",
       {2, 1, 1, 1}},
      {"TCP dial fails",
       [](const dnsmsg::Message& q, bool) { return Answer(q, true); },
       false,
       true,
       "platstack dial tcp refused",
       {1, 1, 1, 1}},
      {"garbage datagram",
       [](const dnsmsg::Message&, bool) {
         return Bytes{1, 2, 3};
       },
       false,
       false,
       "",
       {1, 0, 0, 1}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    ScriptedDialer dialer(tc.responder);
    dialer.fail_tcp = tc.fail_tcp;
    Counters c;
    base::Context ctx = base::Background();
    auto collector = std::make_shared<DNSDiagnosticTraceCollector>();
    if (tc.collector) ctx = WithDNSTraceCollector(ctx, collector);
    ExchangeResult r = Exchange(dialer, c, ctx);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.reply);
    if (!tc.error.empty()) {
      EXPECT_EQ(r.error.Message(), tc.error);
    }
    EXPECT_EQ(std::tie(c.sent, c.replies, c.retries, c.failures), tc.counts);
    if (tc.collector) {
      ASSERT_EQ(collector->Snapshot().size(), 1u);
      EXPECT_EQ(collector->Snapshot()[0].error, tc.error);
      EXPECT_FALSE(collector->Snapshot()[0].present);
    }
  }
}

TEST(RelayExchangeTest, EarlyChecksCountNothing) {
  Counters c;
  RelayRequesterEnvironment env;
  Nameserver plain = RelayNs();
  plain.proxy.reset();
  EXPECT_EQ(ExchangeWithRemoteRelay(env, base::Background(), Query("x."), plain).error.Message(),
            "remote DNS entry is not a relay");
  EXPECT_EQ(
      ExchangeWithRemoteRelay(env, base::Background(), Query("x."), RelayNs()).error.Message(),
      "local tunnel address is unavailable");
  env.local_address = [] { return base::MustParseAddr("100.64.0.7"); };
  env.dialer = [] { return std::shared_ptr<DNSProxyTunnelDialer>(); };
  ExchangeResult r = ExchangeWithRemoteRelay(env, base::Background(), Query("x."), RelayNs());
  EXPECT_EQ(r.error.Message(), "tunnel stack is unavailable");
  EXPECT_EQ(r.label, "100.64.0.10:53@relay-7");
}

}  // namespace relay_exchange_test
}  // namespace cv::component::dns
