#include "pkg/runtime/component/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "pkg/runtime/component/testing_util.h"
#include "tests/testsupport/threads.h"

namespace cv::component {
namespace {

using testing::ExpectThreads;
using testing::FakeComponent;
using testing::FakeHooks;
using testing::Recorder;
using testing::SystemFakes;

const std::vector<std::string> kOrder = {
    "NodeCatalog",   "Security", "Connectivity", "Debug",   "Network",  "NetworkInventory",
    "Firewall",      "WG",       "DNS",          "L4GW",    "Routing",  "Masq",
    "NodeLifecycle", "OS",       "Support",      "Upgrade", "WebProxy", "WLAN"};

// name + "." + op for every name, in the order given.
std::vector<std::string> Calls(const std::vector<std::string>& names, const std::string& op) {
  std::vector<std::string> calls;
  for (const std::string& name : names) calls.push_back(name + "." + op);
  return calls;
}

std::vector<std::string> Reversed(std::vector<std::string> names) {
  return {names.rbegin(), names.rend()};
}

class RegistryTest : public testing::ComponentTest {
 public:
  base::Error Setup(Registry& registry) {
    return registry.SetupComponents(context_, base::MakeChan<std::string>(256), outbox_);
  }

  Recorder recorder_;
  base::ChanPtr<uplink::RPCAction> outbox_ = base::MakeChan<uplink::RPCAction>(128);
};

using testing::ComponentTest;

TEST_F(RegistryTest, SetupFailureCleansUpEveryComponentInReverse) {
  FactoryList factories = SystemFakes(
      &recorder_, {{"Network", {.setup = [](FakeComponent&) { return base::Error::New("x"); }}}});
  Registry registry(factories, {});

  base::Error err = Setup(registry);
  EXPECT_EQ(err.Message(), "setting up component Network: Setting up failed: x");
  std::vector<std::string> want = Calls({kOrder.begin(), kOrder.begin() + 5}, "Setup");
  for (const std::string& call : Calls(Reversed(kOrder), "Cleanup")) want.push_back(call);
  EXPECT_EQ(recorder_.Take(), want);

  std::vector<std::string> loggers;
  for (const std::string& name : Reversed(kOrder)) {
    loggers.push_back(std::string(testing::LoggerNameOf(name)) +
                      " | DEBUG | Cleaning up component");
  }
  EXPECT_EQ(lines_.Matching("Cleaning up"), loggers);
  for (const ComponentHandle& handle : registry.Components()) {
    EXPECT_EQ(handle.state, LifecycleCleanedUp);
  }

  EXPECT_EQ(Setup(registry).Message(), "components are already cleaned up");
  EXPECT_EQ(registry.StartComponents().Message(), "components are already cleaned up");
  registry.CleanupComponents();
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{});
}

TEST_F(RegistryTest, FailedStartStopsTheFailedThenTheStartedInReverse) {
  std::atomic<int> wg_starts = 0;
  FactoryList factories = SystemFakes(
      &recorder_, {{"WG", {.start = [&](FakeComponent&) {
                      return ++wg_starts == 1 ? base::Error::New("no tunnel") : base::Error();
                    }}}});
  Registry registry(factories, {});
  ASSERT_FALSE(Setup(registry));
  (void)recorder_.Take();

  base::Error err = registry.StartComponents();
  EXPECT_EQ(err.Message(), "starting component WG: Starting failed: no tunnel");
  std::vector<std::string> want = Calls({kOrder.begin(), kOrder.begin() + 8}, "Start");
  for (const std::string& call : Calls({"WG", "Firewall", "NetworkInventory", "Network", "Debug",
                                        "Connectivity", "Security", "NodeCatalog"},
                                       "Stop")) {
    want.push_back(call);
  }
  EXPECT_EQ(recorder_.Take(), want);
  for (const ComponentHandle& handle : registry.Components()) {
    EXPECT_EQ(handle.state, LifecycleSetUp);
  }

  // Still usable: the next start starts them all.
  ASSERT_FALSE(registry.StartComponents());
  EXPECT_EQ(recorder_.Take(), Calls(kOrder, "Start"));
  registry.CleanupComponents();
  want = {};
  for (const std::string& name : Reversed(kOrder)) {
    want.push_back(name + ".Stop");
    want.push_back(name + ".Cleanup");
  }
  EXPECT_EQ(recorder_.Take(), want);
}

TEST_F(RegistryTest, LifecycleCallsOutOfTurnAreRefusedAndChangeNothing) {
  FactoryList factories = SystemFakes(&recorder_);
  struct Case {
    std::string name;
    std::function<base::Error(RegistryTest&, Registry&)> prepare;  // success expected
    std::function<base::Error(RegistryTest&, Registry&)> call;
    std::string want;
  };
  const auto none = [](RegistryTest&, Registry&) { return base::Error(); };
  const auto set_up = [](RegistryTest& t, Registry& r) { return t.Setup(r); };
  const Case cases[] = {
      {"start before setup", none, [](RegistryTest&, Registry& r) { return r.StartComponents(); },
       "components are not set up"},
      {"second setup", set_up, [](RegistryTest& t, Registry& r) { return t.Setup(r); },
       "components are already set up"},
      {"start while started",
       [](RegistryTest& t, Registry& r) {
         CV_RETURN_IF_ERROR(t.Setup(r));
         return r.StartComponents();
       },
       [](RegistryTest&, Registry& r) { return r.StartComponents(); },
       "component NodeCatalog cannot start from lifecycle state 2"},
      {"setup after cleanup",
       [](RegistryTest&, Registry& r) {
         r.CleanupComponents();
         return base::Error();
       },
       [](RegistryTest& t, Registry& r) { return t.Setup(r); },
       "components are already cleaned up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry(factories, {});
    ASSERT_FALSE(c.prepare(*this, registry));
    (void)recorder_.Take();
    EXPECT_EQ(c.call(*this, registry).Message(), c.want);
    EXPECT_EQ(recorder_.Take(), std::vector<std::string>{});
  }
}

TEST_F(RegistryTest, AbsentComponentKeepsTheOtherIds) {
  FactoryList factories = SystemFakes(&recorder_, {}, {"L4GW"});
  Registry registry(factories, {});
  ASSERT_FALSE(Setup(registry));
  std::vector<ComponentId> ids;
  for (const ComponentHandle& handle : registry.Components()) ids.push_back(handle.id);
  EXPECT_EQ(ids,
            (std::vector<ComponentId>{8, 12, 0, 1, 6, 7, 3, 16, 2, 11, 5, 9, 10, 13, 14, 15, 17}));
}

TEST_F(RegistryTest, GroupCallsReachTheComponentsTheirStateAllows) {
  FactoryList factories = SystemFakes(&recorder_);
  Registry registry(factories, {});
  ASSERT_FALSE(Setup(registry));
  (void)recorder_.Take();

  // Set up, not started: resets reach every component in order, the rest none.
  registry.ResetAll();
  EXPECT_EQ(recorder_.Take(), Calls(kOrder, "Reset"));
  registry.UpdateAll(std::make_shared<const msg::Request>());
  registry.QueryAll();
  EXPECT_EQ(registry.GetReportFromAll(), msg::Report{});
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{});

  ASSERT_FALSE(registry.StartComponents());
  (void)recorder_.Take();
  registry.UpdateAll(std::make_shared<const msg::Request>());
  std::vector<std::string> got = recorder_.Take();
  std::vector<std::string> want = Calls(kOrder, "Update");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "the loops run in parallel, in no fixed order";

  registry.StopComponents();
  EXPECT_EQ(recorder_.Take(), Calls(Reversed(kOrder), "Stop"));
  registry.QueryAll();
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{});
}

TEST_F(RegistryTest, CollectorsNeverFillAtTheSameTime) {
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  const auto fill = [&](FakeComponent&, msg::Report& report) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (!report.attached_networks) report.attached_networks.emplace();
    report.attached_networks->push_back({});
    inside.fetch_sub(1);
  };
  const auto fill_status = [&](FakeComponent&, msg::Status& status) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (!status.tunnel_peers) status.tunnel_peers.emplace();
    status.tunnel_peers->push_back({});
    inside.fetch_sub(1);
  };
  FactoryList factories;
  for (const std::string name : {"A", "B"}) {
    ASSERT_FALSE(factories.Register(name, [&, name](const auto& context) {
      return base::Result<std::shared_ptr<ComponentAsync>>(
          testing::MakeFake(context, name, nullptr, {.report = fill, .status = fill_status}));
    }));
  }
  Registry registry(factories, {});
  ASSERT_FALSE(Setup(registry));
  ASSERT_FALSE(registry.StartComponents());
  for (int i = 0; i < 10000; ++i) {
    msg::Report report = registry.GetReportFromAll();
    ASSERT_EQ(report.attached_networks.value_or(std::vector<msg::AttachedNetworkReported>{}).size(),
              2u);
  }
  for (int i = 0; i < 100; ++i) {
    msg::Status status = registry.GetStatusFromAll();
    ASSERT_EQ(status.tunnel_peers.value_or(std::vector<msg::TunnelPeerStatus>{}).size(), 2u);
  }
  EXPECT_FALSE(overlapped);
}

TEST_F(RegistryTest, ControllerCallsGoToStartedOwners) {
  const auto serve = [](FakeComponent& c) {
    CV_RETURN_IF_ERROR(c.RegisterUplinkMethod(
        "Ping", [](const base::Context&, const msg::RawMessage&) -> uplink::RPCResult {
          return {base::Json("pong"), std::nullopt};
        }));
    return c.RegisterPeerMethod(
        "Echo",
        [](const base::Context&, const noderpc::PeerContext& peer,
           const msg::RawMessage& params) -> uplink::RPCResult {
          return {base::Json::array({peer.src_node_id, peer.dst_node_id, *params}), std::nullopt};
        });
  };
  FactoryList factories = SystemFakes(&recorder_, {{"OS", {.setup = serve}}});
  Registry registry(factories, {});
  ASSERT_FALSE(Setup(registry));

  const uplink::RPCRequest ping{3, "id-1", "Ping", base::Json::object(), std::nullopt};
  EXPECT_EQ(registry.DispatchUplinkRequest(ping), DispatchResult(false, std::nullopt))
      << "the owner is not started";
  EXPECT_EQ(registry.DispatchUplinkRequest({3, "id-2", "Unknown", {}, std::nullopt}),
            DispatchResult(false, std::nullopt));

  ASSERT_FALSE(registry.StartComponents());
  EXPECT_EQ(registry.DispatchUplinkRequest(ping), DispatchResult(true, std::nullopt));
  base::Result<uplink::RPCAction> reply = outbox_->Recv(base::Background());
  ASSERT_TRUE(reply.ok());
  const auto& ping_reply = std::get<uplink::RPCReplyAction>(*reply);
  EXPECT_EQ(ping_reply.connection_id, 3u);
  EXPECT_EQ(ping_reply.id, "id-1");
  EXPECT_EQ(ping_reply.result, base::Json("pong"));

  const uplink::RPCRequest echo{
      4, "id-3", "NodeRPCRequest",
      base::Json::parse(
          R"({"v":"1.0","srcNodeId":"n1","dstNodeId":"n2","method":"Echo","params":{"a":1}})"),
      std::nullopt};
  EXPECT_EQ(registry.DispatchUplinkRequest(echo), DispatchResult(true, std::nullopt));
  reply = outbox_->Recv(base::Background());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(std::get<uplink::RPCReplyAction>(*reply).result,
            base::Json::parse(R"(["n1","n2",{"a":1}])"));

  const uplink::RPCRequest stray{
      4, "id-4", "NodeRPCRequest",
      base::Json::parse(
          R"({"v":"1.0","srcNodeId":"n1","dstNodeId":"n2","method":"Echo","params":1,"x":2})"),
      std::nullopt};
  EXPECT_EQ(registry.DispatchUplinkRequest(stray),
            DispatchResult(true, uplink::InvalidParamsError(
                                     "invalid node RPC request: decoding node RPC request: "
                                     "unknown field \"x\"")));
}

TEST_F(RegistryTest, SecondOwnerOfAMethodFailsItsSetup) {
  const auto claim = [](FakeComponent& c) {
    return c.RegisterUplinkMethod(
        "Ping", [](const base::Context&, const msg::RawMessage&) { return uplink::RPCResult{}; });
  };
  FactoryList factories =
      SystemFakes(&recorder_, {{"OS", {.setup = claim}}, {"Support", {.setup = claim}}});
  Registry registry(factories, {});
  EXPECT_EQ(Setup(registry).Message(),
            "setting up component Support: Setting up failed: Uplink RPC method Ping has multiple "
            "component owners");
}

TEST_F(RegistryTest, ThreadsComeWithComponentsAndServingPeriods) {
  const auto serve = [](FakeComponent& c) {
    return c.RegisterUplinkMethod(
        c.Name() + ".Ping",
        [](const base::Context&, const msg::RawMessage&) { return uplink::RPCResult{}; });
  };
  FactoryList factories =
      SystemFakes(&recorder_, {{"WG", {.setup = serve}}, {"DNS", {.setup = serve}}});
  Registry registry(factories, {});
  base::Executor::Get();  // the executor's threads exist before the count
  const int before = testsupport::ThreadCount();

  ASSERT_FALSE(Setup(registry));
  ExpectThreads(before + 18);
  // Serving periods start the handlers' threads only for requests.
  ASSERT_FALSE(registry.StartComponents());
  ExpectThreads(before + 18);
  registry.StopComponents();
  ExpectThreads(before + 18);
  ASSERT_FALSE(registry.StartComponents());
  ExpectThreads(before + 18);
  registry.CleanupComponents();
  ExpectThreads(before);
}

TEST_F(RegistryTest, LongWaitsWarnAtEveryInterval) {
  testing::ManualIntervals intervals;
  std::latch release(1);
  FactoryList factories;
  ASSERT_FALSE(factories.Register("Slow", [&](const auto& context) {
    return base::Result<std::shared_ptr<ComponentAsync>>(testing::MakeFake(
        context, "Slow", nullptr,
        {.update = [&](FakeComponent&, const msg::Request&) { release.wait(); }}));
  }));
  Registry registry(factories, intervals.MakeWatchdog(std::chrono::milliseconds(500)));
  ASSERT_FALSE(Setup(registry));
  ASSERT_FALSE(registry.StartComponents());
  (void)lines_.Take();

  std::thread runtime([&] { registry.UpdateAll(std::make_shared<const msg::Request>()); });
  intervals.EndIntervals(1);
  intervals.EndIntervals(1);
  release.count_down();
  runtime.join();
  EXPECT_EQ(lines_.Matching("has not finished"),
            (std::vector<std::string>{"Runtime | WARN | Updating has not finished after 500ms",
                                      "Runtime | WARN | Updating has not finished after 1s"}));
}

}  // namespace
}  // namespace cv::component
