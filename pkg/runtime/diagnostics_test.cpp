#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/diagnostics/security_diagnostics.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_testing.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runtime_testing.h"

namespace cv::runtime {
namespace {

using testing::CallLog;
using testing::Gate;
using testing::RuntimeFixture;

namespace rs = runshared;

// Every diagnostics service of the Context in one object. Each call goes into the runtime's call
// log with its arguments, so its order against the lifecycle steps shows; every call answers
// error when set, else a record of its own.
class FakeDiagnostics final : public rs::ConntrackDiagnosticsService,
                              public rs::FirewallDiagnosticsService,
                              public rs::OutboundNATDiagnosticsService,
                              public rs::InboundNATDiagnosticsService,
                              public rs::RouteDiagnosticsService,
                              public rs::MasqueradingDiagnosticsService,
                              public rs::DNSDiagnosticsService {
 public:
  explicit FakeDiagnostics(CallLog& log) : log_(log) {
    conntrack.flows.emplace_back().kind = "tcp";
    firewall.rules.emplace_back().kind = "allow";
    routes.included.emplace_back().destination = "10.1.0.0/16";
    routes.last_apply_error = "route busy";
    masquerading.supported = true;
    masquerading.rule_count = 2;
    dns.relay_nodes.emplace_back();
    resolver.id = 4;
    resolver.source = "net:office";
    trace.mode = "local";
    trace.name = "db.corva.";
    trace.rcode = "NOERROR";
  }

  base::Result<rs::ConntrackFlowsSnapshot> GetConntrackFlows(base::Time now) override {
    {
      std::lock_guard lock(mu_);
      conntrack_now = now;
    }
    return Answer("GetConntrackFlows", conntrack);
  }
  base::Result<rs::FirewallRulesSnapshot> GetFirewallRules() override {
    return Answer("GetFirewallRules", firewall);
  }
  base::Result<std::vector<rs::OutboundNATRule>> GetOutboundNATRules() override {
    return Answer("GetOutboundNATRules", outbound);
  }
  base::Result<std::vector<rs::InboundNATRule>> GetInboundNATRules() override {
    return Answer("GetInboundNATRules", inbound);
  }
  base::Result<rs::RoutesSnapshot> GetRoutes() override { return Answer("GetRoutes", routes); }
  base::Result<rs::MasqueradingSnapshot> GetMasquerading() override {
    return Answer("GetMasquerading", masquerading);
  }
  base::Result<rs::DNSSnapshot> GetDNSSnapshot() override { return Answer("GetDnsSnapshot", dns); }
  base::Result<rs::DNSSourceResolverSnapshot> GetDNSResolverSnapshot(
      const std::string& selector) override {
    return Answer("GetDnsResolverSnapshot " + selector, resolver);
  }
  base::Result<rs::DNSCacheClearResult> ClearDNSCache(const std::string& selector,
                                                      const std::string& scope) override {
    return Answer(fmt::format("ClearDnsCache {} {}", selector, scope), cleared);
  }
  // Waits at trace_gate while it is closed; a closed gate is left when ctx ends too.
  base::Result<rs::DNSTraceResult> TraceDNS(const base::Context& ctx,
                                            const rs::DNSTraceRequest& request) override {
    {
      std::lock_guard lock(mu_);
      trace_thread = std::this_thread::get_id();
    }
    if (hold_trace) {
      trace_entered.Pass();
      ctx.Wait();
      return ctx.Err();
    }
    return Answer("TraceDns " + request.name, trace);
  }

  std::optional<base::Time> ConntrackNow() {
    std::lock_guard lock(mu_);
    return conntrack_now;
  }
  std::thread::id TraceThread() {
    std::lock_guard lock(mu_);
    return trace_thread;
  }

  // Set before the runtime calls.
  base::Error error;
  bool hold_trace = false;
  Gate trace_entered;  // open: records only that the trace has begun
  rs::ConntrackFlowsSnapshot conntrack;
  rs::FirewallRulesSnapshot firewall;
  std::vector<rs::OutboundNATRule> outbound{{"10.0.0.0/24", "0.0.0.0/0", "192.0.2.1"}};
  std::vector<rs::InboundNATRule> inbound{{"100.64.0.0/10", "10.0.0.0/24", "eth0"}};
  rs::RoutesSnapshot routes;
  rs::MasqueradingSnapshot masquerading;
  rs::DNSSnapshot dns;
  rs::DNSSourceResolverSnapshot resolver;
  rs::DNSCacheClearResult cleared{3, 5};
  rs::DNSTraceResult trace;

 private:
  template <class T>
  base::Result<T> Answer(const std::string& call, const T& record) {
    log_.Add(call);
    if (error) return error;
    return record;
  }

  CallLog& log_;
  std::mutex mu_;
  std::optional<base::Time> conntrack_now;
  std::thread::id trace_thread;
};

// Names an entity "<type> <id>" and has one policy.
class FakeSecurity final : public rs::SecurityService {
 public:
  rs::SecurityManifestSnapshot GetManifestSnapshot() const override { return {}; }
  std::pair<rs::SecurityManifestSubscriberID, base::ChanPtr<rs::SecurityManifestChangedEvent>>
  SubscribeManifest(bool) override {
    return {1, base::MakeChan<rs::SecurityManifestChangedEvent>(1)};
  }
  void UnsubscribeManifest(rs::SecurityManifestSubscriberID) override {}
  base::Error AuthenticateUser(const std::string&, const std::string&) override { return {}; }
  std::string GetSecurityEntityName(const std::string& type, const std::string& id) const override {
    return type + " " + id;
  }
  base::Result<rs::SecurityPoliciesSnapshot> GetSecurityPolicies() const override {
    return policies;
  }

  rs::SecurityPoliciesSnapshot policies{std::vector<rs::SecurityPolicy>(1)};
};

// Compares answers as text: the record's JSON, or the error's message.
template <class T>
std::string Text(const base::Result<T>& r) {
  return r.ok() ? base::Json(*r).dump() : "error: " + r.error().Message();
}

rs::DNSTraceRequest Question() {
  rs::DNSTraceRequest request;
  request.name = "db.corva";
  return request;
}

class DiagnosticsTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (IsSkipped()) return;
    connectivity::ResolvedPolicySnapshot policy;
    policy.local_node_id = "node-rt";
    connectivity::ResolvedPolicyRoute route;
    route.id = "r1";
    route.src_node_id = "node-rt";
    route.dst_node_id = "p1";
    route.src = {"node", "node-rt"};
    route.dst = {"net", "office"};
    policy.routes = {route};
    connectivity_->Set(policy);
  }

  void FillAll() {
    rs::DiagnosticsServices& d = context_->diagnostics;
    d.conntrack.Fill(diagnostics_);
    d.firewall.Fill(diagnostics_);
    d.outbound_nat.Fill(diagnostics_);
    d.inbound_nat.Fill(diagnostics_);
    d.routes.Fill(diagnostics_);
    d.masquerading.Fill(diagnostics_);
    d.dns.Fill(diagnostics_);
    context_->security.Fill(security_);
    context_->connectivity.Fill(connectivity_);
  }

  // Every diagnostics view, named, with its answer as text.
  std::vector<std::pair<std::string, std::function<std::string()>>> Views() {
    const base::Context ctx = base::Background();
    return {
        {"GetConntrackFlows", [=, this] { return Text(runtime_->GetConntrackFlows(ctx)); }},
        {"GetFirewallRules", [=, this] { return Text(runtime_->GetFirewallRules(ctx)); }},
        {"GetNATRules", [=, this] { return Text(runtime_->GetNATRules(ctx)); }},
        {"GetRoutes", [=, this] { return Text(runtime_->GetRoutes(ctx)); }},
        {"GetMasquerading", [=, this] { return Text(runtime_->GetMasquerading(ctx)); }},
        {"GetDns", [=, this] { return Text(runtime_->GetDNS(ctx)); }},
        {"GetDnsResolver", [=, this] { return Text(runtime_->GetDNSResolver(ctx, "sel")); }},
        {"ClearDns", [=, this] { return Text(runtime_->ClearDNS(ctx, "sel", "adaptive")); }},
        {"TraceDns", [=, this] { return Text(runtime_->TraceDNS(ctx, Question())); }},
        {"GetSecurityPolicies", [=, this] { return Text(runtime_->GetSecurityPolicies(ctx)); }},
        {"GetSecurityRoutes", [=, this] { return Text(runtime_->GetSecurityRoutes(ctx)); }},
    };
  }

  std::shared_ptr<FakeDiagnostics> diagnostics_ = std::make_shared<FakeDiagnostics>(log_);
  std::shared_ptr<FakeSecurity> security_ = std::make_shared<FakeSecurity>();
  std::shared_ptr<rs::testing::FakeConnectivity> connectivity_ =
      std::make_shared<rs::testing::FakeConnectivity>();
};

TEST_F(DiagnosticsTest, EachViewAnswersUnavailableWithoutItsOwnSlot) {
  ASSERT_FALSE(runtime_->Start());
  log_.Take();
  rs::DiagnosticsServices& d = context_->diagnostics;
  struct Case {
    std::string view;
    std::function<void()> empty;  // clears the slots the view needs
  };
  const std::vector<Case> cases = {
      {"GetConntrackFlows", [&] { d.conntrack.Fill(nullptr); }},
      {"GetFirewallRules", [&] { d.firewall.Fill(nullptr); }},
      {"GetNATRules", [&] { d.outbound_nat.Fill(nullptr); }},
      {"GetNATRules", [&] { d.inbound_nat.Fill(nullptr); }},
      {"GetRoutes", [&] { d.routes.Fill(nullptr); }},
      {"GetMasquerading", [&] { d.masquerading.Fill(nullptr); }},
      {"GetDns", [&] { d.dns.Fill(nullptr); }},
      {"GetDnsResolver", [&] { d.dns.Fill(nullptr); }},
      {"ClearDns", [&] { d.dns.Fill(nullptr); }},
      {"TraceDns", [&] { d.dns.Fill(nullptr); }},
      {"GetSecurityPolicies", [&] { context_->security.Fill(nullptr); }},
      {"GetSecurityRoutes", [&] { context_->connectivity.Fill(nullptr); }},
  };
  const auto views = Views();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    FillAll();  // every other slot filled: the view looks at its own
    c.empty();
    const auto view =
        std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.first == c.view; });
    ASSERT_NE(view, views.end());
    EXPECT_EQ(view->second(), "error: diagnostics unavailable");
  }
  // Only services of other views were asked: GetNATRules with one NAT slot asks neither.
  EXPECT_EQ(log_.Take(), std::vector<std::string>{});
}

TEST_F(DiagnosticsTest, ServicesAnswerUnchangedWithTheirArguments) {
  ASSERT_FALSE(runtime_->Start());
  FillAll();
  log_.Take();
  const FakeDiagnostics& f = *diagnostics_;
  const std::vector<std::string> want = {
      base::Json(f.conntrack).dump(),
      base::Json(f.firewall).dump(),
      base::Json(rs::NATRulesSnapshot{f.outbound, f.inbound}).dump(),
      base::Json(f.routes).dump(),  // a record with its apply error is a success
      base::Json(f.masquerading).dump(),
      base::Json(f.dns).dump(),
      base::Json(f.resolver).dump(),
      base::Json(f.cleared).dump(),
      base::Json(f.trace).dump(),
      base::Json(security_->policies).dump(),
      base::Json(rs::BuildSecurityRoutesSnapshot(connectivity_->Current(), security_.get())).dump(),
  };
  const auto views = Views();
  ASSERT_EQ(views.size(), want.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(views[i].first);
    EXPECT_EQ(views[i].second(), want[i]);
  }
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "GetConntrackFlows", "GetFirewallRules", "GetOutboundNATRules",
                "GetInboundNATRules", "GetRoutes", "GetMasquerading", "GetDnsSnapshot",
                "GetDnsResolverSnapshot sel", "ClearDnsCache sel adaptive", "TraceDns db.corva"}));
  EXPECT_EQ(diagnostics_->ConntrackNow(), clock_->Now());  // the reference time of the flows

  // A failing service's error comes back as it is.
  diagnostics_->error = base::Error::New("engine gone");
  for (const auto& [name, view] : views) {
    if (name.starts_with("GetSecurity")) continue;  // not this fake's
    SCOPED_TRACE(name);
    EXPECT_EQ(view(), "error: engine gone");
  }
}

TEST_F(DiagnosticsTest, SecurityRoutesWithoutTheSecurityServiceCarryNoNames) {
  ASSERT_FALSE(runtime_->Start());
  context_->connectivity.Fill(connectivity_);
  base::Result<rs::SecurityRoutesSnapshot> named = runtime_->GetSecurityRoutes(base::Background());
  context_->security.Fill(security_);
  base::Result<rs::SecurityRoutesSnapshot> unnamed =
      runtime_->GetSecurityRoutes(base::Background());
  ASSERT_TRUE(named.ok());
  ASSERT_EQ(named->routes.size(), 1u);
  EXPECT_EQ(named->generation, connectivity_->Current().generation);
  EXPECT_EQ(named->routes[0].source, "node:node-rt");
  EXPECT_EQ(named->routes[0].source_node_name, "");
  EXPECT_EQ(named->routes[0].destination_name, "");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->routes[0].source_node_name, "node node-rt");
  EXPECT_EQ(unnamed->routes[0].destination_name, "net office");
}

class NATDisabledTest : public DiagnosticsTest {
 protected:
  NATDisabledTest() { system_cfg_.disable_nat = true; }
};

TEST_F(NATDisabledTest, NATRulesAnswerDisabledBeforeLookingAtTheSlots) {
  ASSERT_FALSE(runtime_->Start());
  EXPECT_EQ(runtime_->GetNATRules(base::Background()).error(), rs::ErrNATDisabled);
  FillAll();
  log_.Take();
  EXPECT_EQ(runtime_->GetNATRules(base::Background()).error(), rs::ErrNATDisabled);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{});
  // The other views are not concerned.
  EXPECT_TRUE(runtime_->GetFirewallRules(base::Background()).ok());
}

TEST_F(DiagnosticsTest, AViewWaitsForTheLifecycleStepThatRuns) {
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  FillAll();
  registry_->gates["StartComponents"].Close();
  peer_->Post(std::make_shared<fsm::EventSimple>(kEventUpRequest));
  ASSERT_TRUE(registry_->gates["StartComponents"].WaitEntered());
  base::Result<rs::FirewallRulesSnapshot> rules = base::Error::New("not answered");
  std::jthread caller([&] { rules = runtime_->GetFirewallRules(base::Background()); });
  while (peer_->ApiQueued() == 0) std::this_thread::yield();
  registry_->gates["StartComponents"].Open();
  caller.join();
  EXPECT_TRUE(rules.ok());
  std::vector<std::string> calls = log_.Take();
  const auto start = std::find(calls.begin(), calls.end(), "StartComponents");
  const auto view = std::find(calls.begin(), calls.end(), "GetFirewallRules");
  ASSERT_NE(view, calls.end());
  EXPECT_LT(start, view);
}

TEST_F(DiagnosticsTest, ATraceRunsOnTheCallersThreadUnderItsContextAndLeavesTheLoopFree) {
  ASSERT_FALSE(runtime_->Start());
  FillAll();
  diagnostics_->hold_trace = true;
  diagnostics_->trace_entered.Close();
  auto [trace_ctx, end_trace] = base::WithCancel(base::Background());
  base::Result<rs::DNSTraceResult> traced = rs::DNSTraceResult{};
  std::thread::id caller_id;
  std::jthread caller([&, ctx = trace_ctx] {
    caller_id = std::this_thread::get_id();
    traced = runtime_->TraceDNS(ctx, Question());
  });
  ASSERT_TRUE(diagnostics_->trace_entered.WaitEntered());  // the trace holds on
  // A guard against a loop the trace would hold: such a wait ends with the deadline, not at once.
  auto [guard, release] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Result<rs::RuntimeInfo> info = runtime_->GetRuntimeInfo(guard);
  EXPECT_TRUE(info.ok()) << info.error().Message();
  EXPECT_TRUE(runtime_->GetDNS(guard).ok());
  release();
  diagnostics_->trace_entered.Open();
  end_trace();
  caller.join();
  EXPECT_EQ(traced.error(), base::Canceled);  // the trace saw the caller's context end
  EXPECT_EQ(diagnostics_->TraceThread(), caller_id);
}

TEST_F(DiagnosticsTest, AnEndedRuntimeAnswersAtOnce) {
  FillAll();
  ASSERT_FALSE(runtime_->Start());
  runtime_->Stop();
  runtime_->WaitStopped();
  for (const auto& [name, view] : Views()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(view(), "error: " + base::ErrChanClosed.Message());
  }
}

TEST_F(DiagnosticsTest, SubscribeEventsHandsTheNodeServiceToTheEventStream) {
  // Without the service: a closed queue and a harmless cancel; the stream is not started.
  node_events_ = [](const base::Context&, std::shared_ptr<rs::NodeLifecycleService>) {
    ADD_FAILURE() << "stream started without a node lifecycle service";
    return NodeEventSubscription{};
  };
  NodeEventSubscription none = runtime_->SubscribeEvents(base::Background());
  ASSERT_TRUE(none.events);
  EXPECT_TRUE(none.events->Closed());
  EXPECT_EQ(none.events->Recv(), std::nullopt);
  none.cancel();
  none.cancel();

  // With it: the stream gets the caller's context and the slot's service, and its queue and
  // cancel are the subscriber's.
  rs::testing::ManualTimerSource timers;
  rs::testing::TaskQueue tasks;
  std::shared_ptr<rs::NodeLifecycleProjection> nodes = rs::NewNodeLifecycleProjection(
      std::make_shared<rs::testing::FakeNodeCatalog>(), connectivity_, std::nullopt,
      rs::testing::ManualOptions(timers, tasks));
  context_->node_lifecycle.Fill(nodes);
  auto [ctx, cancel_ctx] = base::WithCancel(base::Background());
  base::ChanPtr<events::Event> stream = base::MakeChan<events::Event>(16);
  int cancels = 0;
  node_events_ = [&](const base::Context& given, std::shared_ptr<rs::NodeLifecycleService> s) {
    EXPECT_EQ(given.state(), ctx.state());
    EXPECT_EQ(s, nodes);
    return NodeEventSubscription{stream, [&] { ++cancels; }};
  };
  NodeEventSubscription sub = runtime_->SubscribeEvents(ctx);
  events::Event updated;
  updated.type = "nodes.updated";
  ASSERT_TRUE(stream->Send(updated));
  std::optional<events::Event> first = sub.events->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "nodes.updated");
  sub.cancel();
  EXPECT_EQ(cancels, 1);
  cancel_ctx();
  nodes->Close();
}

}  // namespace
}  // namespace cv::runtime
