// The trace diagnostic over a started server with the real stages and scripted relay
// exchanges: the public steps of a relayed question by what the relay reported, the choice of
// source and the question checks, the reply in text form, and the response cache bypass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "pkg/runtime/component/dns/diagnostics_testing.h"
#include "pkg/runtime/component/dns/trace_diagnostic.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

namespace cv::component::dns::trace_diagnostic_test {
namespace {

using testing::DiagnosticsServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedRelayExchange;

// "stage=outcome", with " @endpoint", " [detail]" and " (network name)" when set.
std::vector<std::string> StepTexts(const runshared::DNSTraceResult& r) {
  std::vector<std::string> out;
  for (const runshared::DNSTraceStep& s : r.steps) {
    std::string t = s.stage + "=" + s.outcome;
    if (!s.endpoint.empty()) t += " @" + s.endpoint;
    if (!s.detail.empty()) t += " [" + s.detail + "]";
    if (!s.network_name.empty()) t += " (" + s.network_name + ")";
    out.push_back(std::move(t));
  }
  return out;
}

class TraceDiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runshared::NodeCatalogSnapshot catalog;
    catalog.nodes = {{"relay-1", "Gateway", "", false, "", false},
                     {DiagnosticsServer::kSelf, "Self", "", true, "", false}};
    env_.catalog = catalog;
    env_.security = std::make_shared<testing::TableSecurityNames>(
        std::map<std::string, std::string>{{"net:lab", "Lab Net"}, {"net:office", "Office"}});
  }
  base::Result<runshared::DNSTraceResult> Trace(const runshared::DNSTraceRequest& request,
                                                const base::Context& ctx = base::Background()) {
    return TraceDNSQuestion(ctx, *s_.server, env_, request);
  }
  static runshared::DNSTraceRequest Office(std::string name = "db.lab.example") {
    runshared::DNSTraceRequest r;
    r.name = std::move(name);
    r.source = "net:office";
    return r;
  }
  static dnsmsg::Message Reply(std::uint16_t rcode, const std::string& address = "") {
    const dnsmsg::Message q = testing::Query("db.lab.example.");
    dnsmsg::Message r = address.empty() ? dnsmsg::MakeReply(q) : testing::Answer(q, address);
    r.header.rcode = rcode;
    return r;
  }

  DiagnosticsServer s_;
  DNSDiagnosticsEnvironment env_;
};

// What the relay reported decides the steps after the requester's remote-relay step.
TEST_F(TraceDiagnosticTest, RelayedQuestionSteps) {
  s_.Start();
  const std::vector<std::string> head = {"response-cache=miss", "local-records=miss",
                                         "upstream-selection=selected (Lab Net)"};
  struct Case {
    const char* name;
    ScriptedRelayExchange exchange;
    std::vector<std::string> steps;  // after head
    bool complete;
    std::vector<std::string> warnings;
    std::string rcode;
  };
  const DNSRelayTraceMetadata answered{"", {{"10.9.0.53:53", "answered"}}, true, false};
  DNSRelayTraceMetadata truncated = answered;
  truncated.truncated = true;
  const std::vector<std::string> fallback = {"fallback=selected", "response-cache=miss",
                                             "local-records=miss", "upstream-selection=none"};
  auto then_fallback = [&](std::vector<std::string> steps) {
    steps.insert(steps.end(), fallback.begin(), fallback.end());
    return steps;
  };
  const std::vector<Case> cases = {
      {"answered",
       {Reply(0, "10.9.0.5"), {}, true, answered},
       {"remote-relay=answered @100.64.0.9:53 (Lab Net)",
        "relay-policy=authorized [requester node:Self] (Lab Net)",
        "lan-dns=answered @10.9.0.53:53 (Lab Net)",
        "answer-policy=accepted @10.9.0.53:53 [10.9.0.5 in net:Lab Net] (Lab Net)"},
       true,
       {},
       "NOERROR"},
      {"route not authorized",
       {Reply(dnsmsg::kRcodeRefused), {}, true, {"route-not-authorized", {}, true, false}},
       then_fallback({"remote-relay=rcode-5 @100.64.0.9:53 (Lab Net)",
                      "relay-policy=route-not-authorized (Lab Net)", "upstream-selection=failed"}),
       true,
       {},
       "SERVFAIL"},
      {"forging LAN server",
       {Reply(dnsmsg::kRcodeServerFailure),
        {},
        true,
        {"", {{"10.9.0.53:53", "out-of-policy"}}, true, false}},
       then_fallback({"remote-relay=SERVFAIL @100.64.0.9:53 (Lab Net)",
                      "relay-policy=authorized [requester node:Self] (Lab Net)",
                      "lan-dns=out-of-policy @10.9.0.53:53 (Lab Net)",
                      "answer-policy=rejected-at-relay @10.9.0.53:53 (Lab Net)",
                      "upstream-selection=failed"}),
       true,
       {},
       "SERVFAIL"},
      {"answer outside the relay's networks",
       {Reply(0, "192.0.2.66"), {}, true, answered},
       then_fallback({"remote-relay=out-of-policy @100.64.0.9:53 (Lab Net)",
                      "relay-policy=authorized [requester node:Self] (Lab Net)",
                      "lan-dns=answered @10.9.0.53:53 (Lab Net)",
                      "answer-policy=rejected @100.64.0.9:53", "upstream-selection=failed"}),
       true,
       {},
       "SERVFAIL"},
      {"relay silent",
       {std::nullopt, base::DeadlineExceeded, true, {}},
       then_fallback(
           {"remote-relay=timeout @100.64.0.9:53 (Lab Net)", "upstream-selection=failed"}),
       true,
       {},
       "SERVFAIL"},
      {"truncated relay trace",
       {Reply(0, "10.9.0.5"), {}, true, truncated},
       {"remote-relay=answered @100.64.0.9:53 (Lab Net)",
        "relay-policy=authorized [requester node:Self] (Lab Net)",
        "lan-dns=answered @10.9.0.53:53 (Lab Net)",
        "answer-policy=accepted @10.9.0.53:53 [10.9.0.5 in net:Lab Net] (Lab Net)"},
       false,
       {"relay Gateway returned an incomplete trace"},
       "NOERROR"},
      {"no trace metadata",
       {Reply(0, "10.9.0.5"), {}, false, {}},
       {"remote-relay=answered @100.64.0.9:53 (Lab Net)"},
       false,
       {"relay Gateway returned no trace metadata"},
       "NOERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ClearDNSResolverCaches(*s_.server, env_, "all", "all").error(), base::Error());
    s_.Script(c.exchange);
    base::Result<runshared::DNSTraceResult> r = Trace(Office());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> want = head;
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(StepTexts(*r), want);
    EXPECT_EQ(r->complete, c.complete);
    EXPECT_EQ(r->warnings, c.warnings);
    EXPECT_EQ(r->rcode, c.rcode);
  }
}

// The reply as texts, the mode and source of the request, and no relay asked twice through
// the cache unless the trace bypasses it.
TEST_F(TraceDiagnosticTest, ReplyTextsAndResponseCacheBypass) {
  s_.Start();
  s_.Script({Reply(0, "10.9.0.5"), {}, true, {"", {{"10.9.0.53:53", "answered"}}, true, false}});
  base::Result<runshared::DNSTraceResult> first = Trace(Office(" db.lab.example "));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->mode, "simulated-source");
  EXPECT_EQ(first->name, "db.lab.example.");
  EXPECT_EQ(first->type, "A");
  EXPECT_EQ(first->requested_source, "net:office");
  EXPECT_EQ(first->source, "net:office");
  EXPECT_EQ(first->source_name, "Office");
  EXPECT_THAT(first->answer, ElementsAre("db.lab.example.\t60\tIN\tA\t10.9.0.5"));
  const base::Json j = *first;
  EXPECT_EQ(j.at("authority"), base::Json::array());
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_FALSE(j.contains("sourceAddress"));
  EXPECT_EQ(s_.exchanges(), 1);

  base::Result<runshared::DNSTraceResult> cached = Trace(Office());
  ASSERT_TRUE(cached.ok());
  EXPECT_THAT(StepTexts(*cached), ElementsAre("response-cache=hit"));
  EXPECT_EQ(s_.exchanges(), 1);

  runshared::DNSTraceRequest bypass = Office();
  bypass.no_cache = true;
  base::Result<runshared::DNSTraceResult> fresh = Trace(bypass);
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE(fresh->steps.empty());
  EXPECT_EQ(StepTexts(*fresh).front(), "response-cache=bypassed");
  EXPECT_EQ(s_.exchanges(), 2);
  EXPECT_EQ(fresh->answer, first->answer);
}

// The resolution runs under the caller's context: a caller that has gone makes the relay
// exchange see an ended context, and the trace reports the failure as steps, not an error.
TEST_F(TraceDiagnosticTest, ResolutionRunsUnderTheCallersContext) {
  s_.Start();
  s_.Script({std::nullopt, base::Canceled, true, {}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<runshared::DNSTraceResult> r = Trace(Office(), ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(s_.last_context_ended());
  EXPECT_EQ(r->rcode, "SERVFAIL");
  EXPECT_THAT(r->answer, IsEmpty());
  EXPECT_TRUE(r->complete);
}

TEST_F(TraceDiagnosticTest, SourceChoiceAndQuestionChecks) {
  struct Case {
    const char* name;
    runshared::DNSTraceRequest request;
    bool without_node_id;
    std::string mode, source, source_address, type, error;
    std::vector<std::string> warnings;
  };
  const std::string invalid = "invalid DNS trace request: ";
  const std::vector<Case> cases = {
      {"local",
       {"relay-1.corp.example", "aaaa", false, "", ""},
       false,
       "local",
       "node:node-self",
       "",
       "AAAA",
       "",
       {}},
      {"local without a node id",
       {"x.example", "", false, "", ""},
       true,
       "local",
       "any",
       "",
       "A",
       "",
       {"local node identity is unavailable; using the fallback resolver"}},
      {"source address of a peer",
       {"x.example", "", false, "", " ::ffff:100.64.0.9 "},
       false,
       "source-address",
       "node:relay-1",
       "100.64.0.9",
       "A",
       "",
       {}},
      {"unknown source address",
       {"x.example", "", false, "", "203.0.113.9"},
       false,
       "source-address",
       "any",
       "203.0.113.9",
       "A",
       "",
       {"source address was not recognized; using the fallback resolver"}},
      {"source not of the form",
       {"x.example", "", false, "NET:office", ""},
       false,
       "",
       "",
       "",
       "",
       invalid + "source must be net:<id>",
       {}},
      {"source not source-side",
       {"x.example", "", false, "net:abc", ""},
       false,
       "",
       "",
       "",
       "",
       invalid + "source \"net:abc\" is not locally source-side",
       {}},
      {"both",
       {"x.example", "", false, "net:office", "10.0.0.1"},
       false,
       "",
       "",
       "",
       "",
       invalid + "source and sourceAddress are mutually exclusive",
       {}},
      {"zone transfer",
       {"x.example", "axfr", false, "", ""},
       false,
       "",
       "",
       "",
       "",
       invalid + "query type AXFR is not supported",
       {}},
      {"empty name",
       {" ", "", false, "", ""},
       false,
       "",
       "",
       "",
       "",
       invalid + "query name is empty",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsServer s;
    if (c.without_node_id) s.policy.local_node_id.clear();
    s.Start();
    base::Result<runshared::DNSTraceResult> r =
        TraceDNSQuestion(base::Background(), *s.server, env_, c.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(s.exchanges(), 0);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->source_address, c.source_address);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->warnings, c.warnings);
  }
}

TEST_F(TraceDiagnosticTest, LocalNodeNameAndUnavailableWithoutManager) {
  EXPECT_EQ(Trace(Office()).error().Message(), "diagnostics unavailable");
  s_.Start();
  runshared::DNSTraceRequest local;
  local.name = "Relay-1.corp.example";
  base::Result<runshared::DNSTraceResult> r = Trace(local);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->name, "Relay-1.corp.example.");
  EXPECT_EQ(r->rcode, "NOERROR");
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_THAT(r->answer[0], ::testing::EndsWith("\tIN\tA\t100.64.0.9"));
  EXPECT_EQ(r->source_name, "Self");
}

}  // namespace
}  // namespace cv::component::dns::trace_diagnostic_test
