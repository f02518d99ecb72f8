// DNS across two agents: a's DNS service answers names of the LAN behind b through b's relay,
// its own node records, outside names through its host resolver (unbound) with a cache; b
// answers no sender its policy lacks and refuses routes it does not authorise; answers outside the
// route never reach a's client; a truncated relay answer is fetched again over TCP. Each scenario
// builds its own lab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "tests/lab/e2e/dns_lab.h"
#include "tests/lab/e2e/dns_lab_test.h"

namespace cv::lab::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How far a counter of the proxy metrics moved between two DNS snapshots of one node, named by
// its path under "proxyMetrics" (e.g. "relay/refusals/routeNotAuthorized").
std::int64_t Moved(const base::Json& before, const base::Json& after, const std::string& counter) {
  const base::Json::json_pointer at("/proxyMetrics/" + counter);
  return after.value(at, std::int64_t{0}) - before.value(at, std::int64_t{0});
}

// dig's output with every run of blanks and tabs as one blank.
std::string Squeezed(const std::string& out) {
  return std::regex_replace(out, std::regex("[ \t]+"), " ");
}

class E2eDNSLabTest : public DNSLabTest {
 protected:
  std::string Dig(int node, const std::vector<std::string>& args) {
    base::Result<std::string> out = dns_->Dig(node, args);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? Squeezed(*out) : "";
  }
  // node's DNS snapshot through its local API; empty on a failure (reported).
  base::Json Snapshot(int node) {
    base::Result<base::Json> snap = dns_->DNSSnapshot(node);
    EXPECT_TRUE(snap.ok()) << snap.error().Message();
    return snap.ok() ? *snap : base::Json::object();
  }
  // Repeats a relay request until its output has want (b applies a scripted policy a moment
  // after the controller sent it); the last output.
  std::string AwaitRelayReply(const std::string& name, const std::string& want) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // a watchdog
    while (std::chrono::steady_clock::now() < deadline) {
      base::Result<std::string> got = dns_->RelayRequest(kA, kB, name, "A");
      out = got.ok() ? *got : got.error().Message();
      if (out.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(500ms);
    }
    return out;
  }
};

TEST_F(E2eDNSLabTest, LanNamesComeThroughTheRelayAndNodeNamesFromTheRecords) {
  const std::string db = fmt::format("db.{}", kLanDomain);
  const std::string lan = Dig(kA, {db});
  EXPECT_THAT(lan, HasSubstr("status: NOERROR"));
  EXPECT_THAT(lan, HasSubstr(fmt::format("{}. 300 IN A {}", db, kDbAddress))) << lan;
  EXPECT_GE(dns_->DnsmasqQueries(db, "A"), 1u);
  // Through a's resolv.conf, once its daemon has put the service address in front.
  const std::string resolv = fmt::format("/etc/netns/{}/resolv.conf", dns_->lab().Node(kA).name());
  bool entered = false;
  for (int i = 0; i < 240 && !entered; ++i) {  // a watchdog of 120 s
    entered =
        ReadText(resolv).find(fmt::format("nameserver {}", kServiceAddress)) == 0 ||
        ReadText(resolv).find(fmt::format("\nnameserver {}", kServiceAddress)) != std::string::npos;
    if (!entered) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(entered) << ReadText(resolv);
  base::Result<std::string> plain =
      dns_->lab().Node(kA).Exec({"dig", "+short", "+tries=1", "+time=5", db});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(base::TrimSpace(*plain), kDbAddress);
  // The daemon keeps the host's own file in a backup of its own /etc, not the machine's.
  EXPECT_EQ(ReadText(dns_->lab().NodePath(kA, "etc/upper/resolv.conf.corvanet-backup")),
            fmt::format("nameserver {}\n", kUnbound));
  const std::string tcp = Dig(kA, {"+tcp", "+short", db});
  EXPECT_EQ(base::TrimSpace(tcp), kDbAddress);

  const std::string node_b = fmt::format("{}.e2e.corva", kNodeSpecs[kB].name);
  const std::string record = Dig(kA, {node_b});
  EXPECT_THAT(record, HasSubstr("flags: qr aa")) << record;
  EXPECT_THAT(record,
              HasSubstr(fmt::format("{}. 300 IN A {}", node_b, kNodeSpecs[kB].tunnel_address)))
      << record;
  EXPECT_EQ(base::TrimSpace(Dig(kA, {"+short", "-x", kNodeSpecs[kB].tunnel_address})),
            node_b + ".");
  // Mixed case is answered as asked.
  EXPECT_THAT(
      Dig(kA, {"+noall", "+answer", "Node-B.E2E.corva"}),
      HasSubstr(fmt::format("Node-B.E2E.corva. 300 IN A {}", kNodeSpecs[kB].tunnel_address)));
}

TEST_F(E2eDNSLabTest, OutsideNamesGoToTheHostResolverAndTheRepeatComesFromTheCache) {
  const std::regex id("id: ([0-9]+)");
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string out = Dig(kA, {kUnboundName});
    EXPECT_THAT(out, HasSubstr(fmt::format("IN A {}", kUnboundAddress))) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, id)) << out;
    ids.push_back(m[1].str());
  }
  // dig takes a reply only with its own query's ID; each query had a fresh one.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(dns_->UnboundQueries(kUnboundName, "A"), 1u);
}

// b answers no sender its manifest lacks nor anything while silenced, and refuses a route it does
// not authorise.
TEST_F(E2eDNSLabTest, RelayRequestsUnlistedSilencedOrUnauthorised) {
  const std::string db = fmt::format("db.{}", kLanDomain);
  const base::Json before = Snapshot(kB);
  base::Result<std::string> allowed = dns_->RelayRequest(kA, kB, db, "A");
  ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
  EXPECT_THAT(*allowed, HasSubstr("rcode=NOERROR"));
  EXPECT_THAT(*allowed, HasSubstr(kDbAddress));
  const base::Json after = Snapshot(kB);
  for (const char* counter :
       {"relay/messagesReceived", "relay/messagesAuthorized", "relay/upstreamRepliesReturned"}) {
    EXPECT_EQ(Moved(before, after, counter), 1) << counter;
  }
  EXPECT_EQ(Moved(before, after, "relay/requestsRefused"), 0);

  const std::string a = kNodeSpecs[kA].serial;
  struct Case {
    std::vector<std::string> left_out;  // of b's manifest
    const char* reply;
    const char* why;
  };
  // A sender b's manifest does not list is dropped by b's tunnel firewall before its DNS
  // service sees it; one that may reach b but not corp is refused.
  for (const Case& c :
       {Case{{a}, "timeout", "a is not in b's manifest"},
        Case{{a + "-to-" + kLanNetwork}, "rcode=REFUSED", "no route from a to corp"}}) {
    SCOPED_TRACE(c.why);
    const base::Json unscripted = Snapshot(kB);
    dns_->ScriptPolicyWithout(kB, c.left_out);
    const std::string refused = AwaitRelayReply(db, c.reply);
    EXPECT_THAT(refused, HasSubstr(c.reply));
    EXPECT_THAT(refused, Not(HasSubstr(kDbAddress)));
    if (refused.find("rcode=REFUSED") != std::string::npos) {
      // Every refusal while a lacked the route is counted as one of a route not authorised.
      const base::Json scripted = Snapshot(kB);
      const std::int64_t count = Moved(unscripted, scripted, "relay/requestsRefused");
      EXPECT_GE(count, 1);
      EXPECT_EQ(Moved(unscripted, scripted, "relay/refusals/routeNotAuthorized"), count);
    }
    dns_->ScriptPolicyWithout(kB, {});
    EXPECT_THAT(AwaitRelayReply(db, kDbAddress), HasSubstr("rcode=NOERROR"));
  }
  // Silenced, b answers nothing; then again.
  ASSERT_FALSE(dns_->Silence(kB, true));
  EXPECT_THAT(AwaitRelayReply(db, "timeout"), HasSubstr("timeout"));
  ASSERT_FALSE(dns_->Silence(kB, false));
  EXPECT_THAT(AwaitRelayReply(db, kDbAddress), HasSubstr("rcode=NOERROR"));
}

TEST_F(E2eDNSLabTest, AForgedLanAnswerNeverReachesTheClient) {
  // The forging server behind b points every name at an address outside corp's prefix.
  const std::string name = fmt::format("www.{}", kForgedDomain);
  for (const char* type : {"A", "HTTPS"}) {
    SCOPED_TRACE(type);
    const base::Json a_before = Snapshot(kA);
    const base::Json b_before = Snapshot(kB);
    const std::string out = Dig(kA, {name, type});
    EXPECT_THAT(out, Not(HasSubstr(kForgedAddress))) << out;
    EXPECT_GE(dns_->Forger().CountLines(fmt::format("query udp {}. {}", name, type)), 1u)
        << dns_->Forger().Output();
    // b rejected it; nothing forged reached a's own validation.
    EXPECT_EQ(Moved(b_before, Snapshot(kB), "relay/answerPolicyRejections"), 1);
    EXPECT_EQ(Moved(a_before, Snapshot(kA), "requester/answerPolicyRejections"), 0);
  }
  // b itself refuses to hand it on.
  const base::Json before = Snapshot(kB);
  base::Result<std::string> relayed = dns_->RelayRequest(kA, kB, name, "A");
  ASSERT_TRUE(relayed.ok()) << relayed.error().Message();
  EXPECT_THAT(*relayed, Not(HasSubstr(kForgedAddress)));
  EXPECT_THAT(*relayed, HasSubstr("rcode=SERVFAIL"));
  const base::Json after = Snapshot(kB);
  EXPECT_EQ(Moved(before, after, "relay/answerPolicyRejections"), 1);
  EXPECT_EQ(Moved(before, after, "relay/upstreamRepliesReturned"), 0);
}

TEST_F(E2eDNSLabTest, ALargeLanAnswerIsTruncatedAtTheRelayAndFetchedOverTcp) {
  // A client that takes 512 bytes over UDP: the relay's reply to a (about 700 bytes) is
  // truncated, a asks b again over TCP, and the client gets it whole over TCP from a.
  const base::Json a_before = Snapshot(kA);
  const base::Json b_before = Snapshot(kB);
  const std::string out = Dig(kA, {"+bufsize=512", kBigName, "TXT"});
  EXPECT_THAT(out, HasSubstr("status: NOERROR"));
  EXPECT_THAT(out, HasSubstr(std::string(230, 'x'))) << out;
  EXPECT_THAT(out, HasSubstr("MSG SIZE rcvd: 7")) << out;
  EXPECT_THAT(out, HasSubstr("Truncated, retrying in TCP mode")) << out;
  EXPECT_THAT(out, HasSubstr("(TCP)")) << out;
  // a sent the question to b twice, over UDP and then over TCP; the client's own retry over TCP
  // was answered from a's cache.
  const base::Json a_after = Snapshot(kA);
  EXPECT_EQ(Moved(a_before, a_after, "requester/tcpRetries"), 1);
  EXPECT_EQ(Moved(a_before, a_after, "requester/messagesSent"), 2);
  EXPECT_EQ(Moved(a_before, a_after, "requester/repliesReceived"), 2);
  EXPECT_EQ(Moved(a_before, a_after, "requester/transportFailures"), 0);
  EXPECT_EQ(Moved(b_before, Snapshot(kB), "relay/upstreamRepliesReturned"), 2);
}

}  // namespace
}  // namespace cv::lab::e2e
