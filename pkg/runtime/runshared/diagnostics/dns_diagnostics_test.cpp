// The DNS diagnostics: rate meter, trace checks and source choice, resolver
// selection and cache clearing, domain lists, endpoints and the assembly of trace steps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/runshared/diagnostics/dns_display.h"
#include "pkg/runtime/runshared/diagnostics/dns_rate_meter.h"
#include "pkg/runtime/runshared/diagnostics/dns_resolver_select.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace_request.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace_steps.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {
namespace {

using std::chrono::seconds;

TEST(DNSRateMeterTest, FirstProvisionalPublishedAndReset) {
  base::Time now = base::Time::FromUnix(1714557600, 0);
  DNSRateMeter meter([&] { return now; });
  struct Step {
    int advance_s;
    std::uint64_t counter;
    double want;
  };
  const Step steps[] = {
      {0, 100, 0},     // first reading
      {0, 110, 0},     // no time elapsed
      {10, 150, 5},    // provisional: 50 over 10 s
      {50, 400, 5},    // 60 s: 300 over 60 s, published
      {30, 1000, 5},   // before the next window: the published rate
      {30, 1000, 10},  // 60 s after the renewed reading: 600 over 60 s
      {1, 5, 0},       // the counter went back
      {10, 25, 2},     // provisional again
  };
  double got[std::size(steps)];
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    now = now.Add(seconds(steps[i].advance_s));
    got[i] = meter.Read(steps[i].counter);
  }
  const double want[] = {0, 0, 5, 5, 5, 10, 0, 2};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(got[i], want[i]);
  }
}

TEST(DNSTraceRequestTest, QuestionChecks) {
  struct Case {
    DNSTraceRequest request;
    std::string want;  // the error text, or "name type"
  };
  const std::string bad_label(64, 'a');
  const Case cases[] = {
      {{"  ", "", false, "", ""}, "invalid DNS trace request: query name is empty"},
      {{"a..b", "", false, "", ""}, "invalid DNS trace request: invalid query name \"a..b\""},
      {{bad_label + ".com", "", false, "", ""},
       "invalid DNS trace request: invalid query name \"" + bad_label + ".com\""},
      {{"host", " bogus ", false, "", ""},
       "invalid DNS trace request: unknown query type \" bogus \""},
      {{"host", "opt", false, "", ""},
       "invalid DNS trace request: query type OPT is not supported"},
      {{"host", "tkey", false, "", ""},
       "invalid DNS trace request: query type TKEY is not supported"},
      {{"host", "Tsig", false, "", ""},
       "invalid DNS trace request: query type TSIG is not supported"},
      {{"host", "ixfr", false, "", ""},
       "invalid DNS trace request: query type IXFR is not supported"},
      {{"host", "axfr", false, "", ""},
       "invalid DNS trace request: query type AXFR is not supported"},
      {{" host ", "aaaa", false, "", ""}, "host. AAAA"},
      {{"example.com.", "", false, "", ""}, "example.com. A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<DNSTraceQuestion> got = CheckDNSTraceQuestion(c.request);
    if (got.ok()) {
      EXPECT_EQ(got->name + " " + got->type_name, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(got.error().Is(ErrInvalidDNSTraceRequest));
    }
  }
}

TEST(DNSTraceRequestTest, SourceChoice) {
  const std::vector<DNSTraceSourceSnapshot> sources = {{"net:n1", "", true}};
  auto source_of = [](const base::Addr& addr) {
    return addr.String() == "192.168.1.20" ? std::string("net:n1") : std::string();
  };
  struct Case {
    DNSTraceRequest request;
    std::string local_id;
    std::string want;  // error text, or "mode source address warnings"
  };
  const Case cases[] = {
      {{"h", "", false, "net:n1", "10.0.0.1"},
       "me",
       "invalid DNS trace request: source and sourceAddress are mutually exclusive"},
      {{"h", "", false, "node:peer", ""},
       "me",
       "invalid DNS trace request: source must be net:<id>"},
      {{"h", "", false, "net:", ""}, "me", "invalid DNS trace request: source must be net:<id>"},
      {{"h", "", false, "net:n2", ""},
       "me",
       "invalid DNS trace request: source \"net:n2\" is not locally source-side"},
      {{"h", "", false, "", "300.1.1.1"},
       "me",
       "invalid DNS trace request: invalid source address \"300.1.1.1\""},
      {{"h", "", false, " net:n1 ", ""}, "me", "simulated-source net:n1  "},
      {{"h", "", false, "", "::ffff:192.168.1.20"}, "me", "source-address net:n1 192.168.1.20 "},
      {{"h", "", false, "", "10.0.0.1"},
       "me",
       "source-address any 10.0.0.1 source address was not recognized; using the fallback "
       "resolver"},
      {{"h", "", false, "", ""}, "me", "local node:me  "},
      {{"h", "", false, "", ""},
       "",
       "local any  local node identity is unavailable; using the fallback resolver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<DNSTraceSourceChoice> got =
        ChooseDNSTraceSource(c.request, c.local_id, sources, source_of);
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(got.error().Is(ErrInvalidDNSTraceRequest));
      continue;
    }
    std::string text = got->mode + " " + got->source + " " + got->source_address + " ";
    for (const std::string& w : got->warnings) text += w;
    EXPECT_EQ(text, c.want);
  }
}

std::vector<DNSSourceResolverSnapshot> Resolvers() {
  std::vector<DNSSourceResolverSnapshot> r(3);
  r[0].id = 1;
  r[0].source = "any";
  r[0].implementation = "local";
  r[1].id = 2;
  r[1].source = "net:7";
  r[1].implementation = "peers";
  r[2].id = 3;
  r[2].source = "7";  // a source that reads as a number is never chosen by it
  r[2].implementation = "peers";
  return r;
}

TEST(DNSResolverSelectTest, Selectors) {
  const auto resolvers = Resolvers();
  struct Case {
    const char* selector;
    std::string want;  // the chosen id, or the error text
  };
  const Case cases[] = {
      {"7", "DNS resolver not found: \"7\""},
      {" ANY ", "1"},
      {"2", "2"},
      {"NET:7", "2"},
      {" ", "DNS resolver selector is empty"},
      {"net:9", "DNS resolver not found: \"net:9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    base::Result<std::size_t> got = SelectDNSResolver(resolvers, c.selector);
    EXPECT_EQ(got.ok() ? std::to_string(resolvers[*got].id) : got.error().Message(), c.want);
  }
  EXPECT_TRUE(SelectDNSResolver(resolvers, "7").error().Is(ErrDNSResolverNotFound));
}

TEST(DNSResolverSelectTest, CacheClearing) {
  const auto resolvers = Resolvers();
  struct Case {
    const char* selector;
    const char* scope;
    std::string want;
    std::vector<std::uint64_t> want_cleared;
  };
  const Case cases[] = {
      {"all", "cache", R"({"responseCacheCleared":15,"adaptiveCacheCleared":0})", {1, 2, 3}},
      {"", "all", R"({"responseCacheCleared":15,"adaptiveCacheCleared":4})", {1, 2, 3}},
      {"ANY", "adaptive-cache", R"({"responseCacheCleared":0,"adaptiveCacheCleared":0})", {1}},
      {"2", "adaptive-cache", R"({"responseCacheCleared":0,"adaptiveCacheCleared":2})", {2}},
      {"all", "Cache", R"({"responseCacheCleared":0,"adaptiveCacheCleared":0})", {}},
      {"Net:9", "bogus", "resolver \"net:9\" not found", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + c.scope);
    std::vector<std::uint64_t> cleared;
    base::Result<DNSCacheClearResult> got =
        ClearDNSCaches(resolvers, c.selector, c.scope, [&](std::uint64_t id, bool, bool) {
          cleared.push_back(id);
          return DNSCacheClearResult{static_cast<std::int64_t>(id) * 2 + 1, 2};
        });
    EXPECT_EQ(got.ok() ? base::Json(*got).dump() : got.error().Message(), c.want);
    EXPECT_EQ(cleared, c.want_cleared);
  }
}

TEST(DNSDisplayTest, DomainListsAndEndpoints) {
  EXPECT_EQ(NormalizeDNSDomainList({" ", ".", " Corp.Example ", "corp.example.", "b."}),
            (std::vector<std::string>{"corp.example.", "b."}));
  EXPECT_TRUE(NormalizeDNSDomainList({"", " . "}).empty());
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {{"::1", "[::1]:53"},
                        {"::ffff:10.0.0.1", "10.0.0.1:53"},
                        {" 10.0.0.2 ", "10.0.0.2:53"},
                        {"ns.local", "ns.local:53"}};
  for (const Case& c : cases) EXPECT_EQ(DNSEndpointText(c.address, 53), c.want);
}

class FakeNames : public SecurityDiagnosticsService {
 public:
  std::string GetSecurityEntityName(const std::string& type, const std::string& id) const override {
    if (type == "node" && id == "r1") return "Relay One";
    if (type == "net" && id == "n1") return "Office";
    return "";
  }
  base::Result<SecurityPoliciesSnapshot> GetSecurityPolicies() const override {
    return SecurityPoliciesSnapshot{};
  }
};

// Each step as "stage/outcome/resolverSource/relayNodeId/networkId/detail".
std::vector<std::string> StepTexts(const DNSTraceSteps& got) {
  std::vector<std::string> out;
  for (const DNSTraceStep& s : got.steps) {
    out.push_back(s.stage + "/" + s.outcome + "/" + s.resolver_source + "/" + s.relay_node_id +
                  "/" + s.network_id + "/" + s.detail);
  }
  return out;
}

TEST(DNSTraceStepsTest, Assembly) {
  const FakeNames security;
  const DNSDisplayNames names(nullptr, &security);
  const DNSRecordedStep relay_step{"remote-relay", "answered", "100.64.0.1:53", "r1", "", ""};
  const DNSResolverTrace peers{
      "net:n1", "peers", {{"response-cache", "miss", "", "", "", ""}, relay_step}};
  const DNSResolverTrace any{"", "local", {{"system-upstream", "", "192.168.1.1:53", "", "", ""}}};
  DNSRelayTrace r1{
      "r1",     "100.64.0.1:53", "n1",
      "net:n1", false,           true,
      true,     "authorized",    {{"answered", "192.168.10.53:53", "", {{"192.168.10.9", "n1"}}}}};
  DNSRelayTrace other = r1;
  other.relay_node_id = "r2";
  other.lan_steps.clear();
  struct Case {
    const char* name;
    std::vector<DNSResolverTrace> resolvers;
    std::vector<DNSRelayTrace> relays;
    std::vector<std::string> want;
    bool want_complete;
    std::vector<std::string> want_warnings;
  };
  DNSResolverTrace out_of_policy = peers;
  out_of_policy.steps[1].outcome = "out-of-policy";
  DNSRelayTrace rejected_at_relay = r1;
  rejected_at_relay.lan_steps[0].outcome = "out-of-policy";
  DNSRelayTrace no_metadata = r1;
  no_metadata.has_metadata = false;
  DNSRelayTrace incomplete = other;
  incomplete.complete = false;
  DNSRelayTrace lost = r1;
  lost.transport_failed = true;
  const Case cases[] = {
      {"matched relay trace and a fallback",
       {peers, any},
       {other, r1},
       {"response-cache/miss/net:n1///", "upstream-selection/selected/net:n1/r1/n1/",
        "remote-relay/answered/net:n1/r1/n1/",
        "relay-policy/authorized/net:n1/r1/n1/requester node:Me", "lan-dns/answered/net:n1/r1/n1/",
        "answer-policy/accepted/net:n1/r1/n1/192.168.10.9 in net:Office",
        "fallback/selected/any///", "system-upstream/observed/any///",
        "relay-policy/authorized/net:n1/r2/n1/requester node:Me"},
       true,
       {}},
      {"rejected after an out-of-policy relay step",
       {out_of_policy},
       {rejected_at_relay},
       {"response-cache/miss/net:n1///", "upstream-selection/selected/net:n1/r1/n1/",
        "remote-relay/out-of-policy/net:n1/r1/n1/",
        "relay-policy/authorized/net:n1/r1/n1/requester node:Me",
        "lan-dns/out-of-policy/net:n1/r1/n1/", "answer-policy/rejected-at-relay/net:n1/r1/n1/",
        "answer-policy/rejected/net:n1/r1//"},
       true,
       {}},
      {"no metadata, incomplete and lost relays",
       {peers},
       {no_metadata, incomplete, lost},
       {"response-cache/miss/net:n1///", "upstream-selection/selected/net:n1/r1/n1/",
        "remote-relay/answered/net:n1/r1/n1/",
        "relay-policy/authorized/net:n1/r2/n1/requester node:Me"},
       false,
       {"relay Relay One returned no trace metadata", "relay r2 returned an incomplete trace"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DNSTraceSteps got = AssembleDNSTraceSteps(c.resolvers, c.relays, names, "Me");
    EXPECT_EQ(StepTexts(got), c.want);
    EXPECT_EQ(got.complete, c.want_complete);
    EXPECT_EQ(got.warnings, c.want_warnings);
  }
  const DNSTraceSteps named = AssembleDNSTraceSteps({peers}, {r1}, names, "");
  EXPECT_EQ(named.steps[2].relay_node_name, "Relay One");
  EXPECT_EQ(named.steps[2].network_name, "Office");
  EXPECT_EQ(named.steps[3].detail, "");  // no display name of this node
  // The answer checks name the endpoint they judged: the relay's LAN resolver, this node's
  // relay endpoint.
  EXPECT_EQ(named.steps[5].stage, "answer-policy");
  EXPECT_EQ(named.steps[5].endpoint, "192.168.10.53:53");
  const DNSTraceSteps rejected =
      AssembleDNSTraceSteps({out_of_policy}, {rejected_at_relay}, names, "");
  EXPECT_EQ(rejected.steps[5].endpoint, "192.168.10.53:53");
  EXPECT_EQ(rejected.steps[6].endpoint, "100.64.0.1:53");
}

}  // namespace
}  // namespace cv::runshared
