#include "pkg/runtime/component/networkinventory/queries.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "pkg/runtime/component/networkinventory/networkinventory_testing.h"

namespace cv::component::networkinventory {
namespace {

using testing::Eventually;
using testing::InventoryTest;

struct ErrorText {
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ErrorText&, const ErrorText&) = default;
};

ErrorText TextOf(const base::Error& err) {
  const inv::Error* e = err.As<inv::Error>();
  if (e == nullptr) return {"not an inventory error", err.Message(), false};
  return {e->code(), e->Message(), e->retryable()};
}

std::ostream& operator<<(std::ostream& os, const ErrorText& e) {
  return os << e.code << " " << e.message << " " << e.retryable;
}

base::Error RPCErrorOf(uplink::RPCError e) {
  return base::Error::From(std::make_shared<uplink::RPCError>(std::move(e)));
}

// This node ("node-a") answers; an asking node "node-b" queries it through the peerCall seam.
class QueryTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped()) return;
    connectivity_->Set(NodePolicy({22, 80, 443, 8443}));
    auto probe = [](base::Context, base::Addr,
                    std::uint16_t port) -> Task<platdiscovery::TCPProbeResult> {
      return Answer(port);
    };
    Dependencies deps;
    deps.probe_local_tcp = probe;
    MakeInventory(std::move(deps));
    ASSERT_FALSE(component_->StartAsync());
    clock_->WaitForTimers(2);
    clock_->Advance(base::Duration::zero());
    ASSERT_TRUE(Eventually([&] {
      std::optional<TargetRecord> t = Target("t-node");
      return t && t->scan.state == "ready";
    }));

    std::filesystem::create_directories(dir_.path() / "b");
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path() / "b", "node-b"));
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40001, cfg_,
                                         runshared::testing::PathsIn(dir_.path() / "b"));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    asking_context_ = *context;
    asking_connectivity_->Set(AskingPolicy());
    asking_context_->connectivity.Fill(asking_connectivity_);
    asking_context_->networks.Fill(networks_);
    Dependencies asking_deps;
    asking_deps.clock = clock_;
    asking_ = NewComponent(asking_context_, std::move(asking_deps));
    asking_->SetPeerCall([this](const base::Context& ctx, std::string_view dst,
                                std::string_view method,
                                const msg::RawMessage& params) -> base::Result<msg::RawMessage> {
      EXPECT_EQ(dst, "node-a");
      EXPECT_EQ(method, "NetworkInventoryQuery");
      uplink::RPCResult answer =
          component_->HandleInventoryRequest(ctx, {"node-b", std::string(dst)}, params);
      if (answer.error) return RPCErrorOf(*answer.error);
      if (forge_) forge_(*answer.result);
      return answer.result;
    });
  }
  void TearDown() override {
    if (component_) component_->StopAsync();
    if (asking_) asking_->CleanupAsync();
    InventoryTest::TearDown();
  }

  static Task<platdiscovery::TCPProbeResult> Answer(std::uint16_t port) {
    if (port == 22 || port == 443) co_return platdiscovery::TCPProbeResult{"open", true};
    co_return platdiscovery::TCPProbeResult{"unknown", false};
  }

  // node-b's view: its route to node-a's target, ports 22, 80 and 443.
  static connectivity::ResolvedPolicySnapshot AskingPolicy() {
    connectivity::ResolvedPolicySnapshot p = NodePolicy({22, 80, 443});
    p.local_node_id = "node-b";
    p.local_address = base::MustParseAddr("100.64.0.6");
    connectivity::ResolvedPeer peer;
    peer.node_id = "node-a";
    peer.address = base::MustParseAddr("100.64.0.5");
    p.peers.push_back(peer);
    return p;
  }

  base::Result<inv::Page> Query(std::int64_t offset = 0, std::int64_t limit = 200) {
    return asking_->QueryDevices(
        base::Background(),
        {.dst_serial = "node-a", .target_id = "t-node", .offset = offset, .limit = limit});
  }

  std::shared_ptr<runshared::Context> asking_context_;
  std::shared_ptr<runshared::testing::FakeConnectivity> asking_connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<Component> asking_;
  std::function<void(base::Json&)> forge_;
};

TEST_F(QueryTest, AnAuthorisedPeerGetsThePageWithNamedServices) {
  base::Result<inv::Page> page = Query();
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->destination.prefixes, std::vector<std::string>{"100.64.0.5/32"});
  EXPECT_EQ(page->destination.name, "Node A");
  EXPECT_EQ(page->scan.state, "ready");
  ASSERT_EQ(page->devices.size(), 1u);
  ASSERT_EQ(page->devices[0].services.size(), 2u);
  EXPECT_EQ(page->devices[0].services[0].port, 22);
  EXPECT_EQ(page->devices[0].services[0].name, "SSH");
  EXPECT_EQ(page->page.total, 1);
  EXPECT_FALSE(page->page.has_more);

  base::Result<inv::Page> beyond = Query(5, 1);
  ASSERT_TRUE(beyond.ok()) << beyond.error().Message();
  EXPECT_TRUE(beyond->devices.empty());
  EXPECT_EQ(beyond->page.total, 1);
  EXPECT_FALSE(beyond->page.next_offset);
}

TEST_F(QueryTest, ForgedAnswersAreRefusedWithExactTexts) {
  const std::string id = DeviceID("t-node", "100.64.0.5");
  struct Case {
    std::string name;
    std::function<void(base::Json&)> forge;
    ErrorText want;
  } cases[] = {
      {"leading zeros",
       [](base::Json& j) { j["devices"][0]["address"] = "100.64.0.05"; },
       {"forbidden", "inventory response contains an invalid device"}},
      {"IPv6 address",
       [](base::Json& j) { j["devices"][0]["address"] = "fd00::5"; },
       {"forbidden", "inventory response contains an invalid device"}},
      {"wrong id",
       [](base::Json& j) { j["devices"][0]["id"] = "device_00"; },
       {"forbidden", "inventory response contains an invalid device"}},
      {"TCP in capitals",
       [](base::Json& j) { j["devices"][0]["services"][0]["protocol"] = "TCP"; },
       {"forbidden", "inventory response contains a service outside the target"}},
      {"port 0",
       [](base::Json& j) { j["devices"][0]["services"][0]["port"] = 0; },
       {"forbidden", "inventory response contains a service outside the target"}},
      {"port no route allows",
       [](base::Json& j) { j["devices"][0]["services"][0]["port"] = 8443; },
       {"forbidden", "inventory response contains a service outside the target"}},
      {"devices null",
       [](base::Json& j) { j["devices"] = nullptr; },
       {"internal", "inventory response does not match the version 4 contract"}},
      {"empty state",
       [](base::Json& j) { j["scan"]["state"] = ""; },
       {"internal", "inventory response does not match the version 4 contract"}},
      {"another answering node",
       [](base::Json& j) { j["dstNodeId"] = "node-x"; },
       {"target_inactive", "target changed during inventory query"}},
      {"pagination",
       [](base::Json& j) { j["page"]["limit"] = 7; },
       {"internal", "inventory response has invalid pagination"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge_ = c.forge;
    base::Result<inv::Page> page = Query();
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(TextOf(page.error()), c.want);
  }
}

TEST_F(QueryTest, OnlyAChangeOfTheAuthorisationFailsAQueryInFlight) {
  // Latency moves the generation but authorises nothing new: the query passes.
  forge_ = [&](base::Json&) {
    connectivity::ResolvedPolicySnapshot p = AskingPolicy();
    p.peers[0].latency = std::chrono::milliseconds(42);
    asking_connectivity_->Set(p);
  };
  base::Result<inv::Page> page = Query();
  EXPECT_TRUE(page.ok()) << page.error().Message();
  // A changed route fails it.
  forge_ = [&](base::Json&) {
    connectivity::ResolvedPolicySnapshot p = AskingPolicy();
    p.routes[0].traffic_selector.destination_ports.push_back({8443, 0});
    asking_connectivity_->Set(p);
  };
  page = Query();
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(TextOf(page.error()),
            (ErrorText{"target_inactive", "target changed during inventory query"}));
}

TEST_F(QueryTest, RefusalsAndStrictParamsNeedNoCacheRead) {
  struct Case {
    std::string name;
    noderpc::PeerContext peer;
    base::Json params;
    int json_rpc_code;
    std::string code, message;
  } cases[] = {
      {"no exit route",
       {"node-c", "node-a"},
       {{"v", "4.0"}, {"targetId", "t-node"}, {"offset", 0}, {"limit", 10}},
       -32000,
       "target_inactive",
       "target has no authorized exit route"},
      {"wrong destination",
       {"node-b", "node-x"},
       {{"v", "4.0"}, {"targetId", "t-node"}, {"offset", 0}, {"limit", 10}},
       -32000,
       "forbidden",
       "request was sent to the wrong destination"},
      {"extra key",
       {"node-b", "node-a"},
       {{"v", "4.0"}, {"targetId", "t-node"}, {"offset", 0}, {"limit", 10}, {"x", 1}},
       -32602,
       "invalid_request",
       "invalid inventory request"},
      {"version 4.1",
       {"node-b", "node-a"},
       {{"v", "4.1"}, {"targetId", "t-node"}, {"offset", 0}, {"limit", 10}},
       -32602,
       "invalid_request",
       "invalid inventory request"},
      {"limit 201",
       {"node-b", "node-a"},
       {{"v", "4.0"}, {"targetId", "t-node"}, {"offset", 0}, {"limit", 201}},
       -32602,
       "invalid_request",
       "invalid inventory request"},
  };
  // Holding the cache's lock for writing: an answer that read the cache would never come.
  component_->WithCache([&](PersistedInventory&) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uplink::RPCResult r =
          component_->HandleInventoryRequest(base::Background(), c.peer, msg::RawMessage(c.params));
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->json_rpc_code, c.json_rpc_code);
      EXPECT_EQ(r.error->code, c.code);
      EXPECT_EQ(r.error->message, c.message);
    }
  });
  // Keys match without regard to case.
  uplink::RPCResult r = component_->HandleInventoryRequest(
      base::Background(), {"node-b", "node-a"},
      msg::RawMessage(
          base::Json{{"V", "4.0"}, {"TargetID", "t-node"}, {"offset", 0}, {"limit", 1}}));
  EXPECT_FALSE(r.error) << r.error->message;
}

TEST_F(QueryTest, ATargetWithoutARecordGetsThePendingPage) {
  component_->WithCache([](PersistedInventory& cache) { cache.targets->erase("t-node"); });
  base::Result<inv::Page> page = Query(3, 50);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->target_id, "t-node");
  EXPECT_EQ(page->src_node_id, "node-b");
  EXPECT_EQ(page->dst_node_id, "node-a");
  EXPECT_EQ(page->destination.type, "node");
  EXPECT_EQ(page->destination.name, "Node A");
  EXPECT_EQ(page->destination.prefixes, std::vector<std::string>{"100.64.0.5/32"});
  EXPECT_EQ(page->generation, 0u);
  inv::ScanSummary pending;
  pending.state = "pending";
  pending.coverage = "partial";
  EXPECT_EQ(page->scan, pending);
  EXPECT_TRUE(page->devices.empty());
  EXPECT_EQ(
      page->page,
      (inv::PageInfo{.offset = 3, .limit = 50, .total = 0, .next_offset = {}, .has_more = false}));
}

// Two "net" targets and a node target in the cache; the listing holds the devices of the first
// two, by address, then network.
TEST_F(InventoryTest, LocalListingPagesTheNetTargetsDevices) {
  Dependencies deps;
  deps.scanner = std::make_shared<testing::FakeScanner>(clock_);
  MakeInventory(std::move(deps));
  const base::Time seen = base::ParseRFC3339("2024-05-01T10:00:00Z").value();
  auto device = [&](const std::string& target, const std::string& address, const std::string& mac) {
    DeviceRecord d;
    d.id = DeviceID(target, address);
    d.address = address;
    d.attachment_key = "eth0|10.0.0.0/16";
    d.mac = mac;
    d.online = true;
    d.first_seen_at = d.last_seen_at = d.last_probed_at = seen;
    return d;
  };
  auto target = [&](const std::string& id, const std::string& type, const std::string& network,
                    std::vector<DeviceRecord> devices) {
    TargetRecord t;
    t.target_id = id;
    t.destination = {.type = type, .id = network, .name = "", .prefixes = {{"10.0.0.0/16"}}};
    t.scan.state = "ready";
    t.scan.coverage = "full";
    for (DeviceRecord& d : devices) t.devices[d.id] = std::move(d);
    return t;
  };
  DeviceRecord old = device("t-b", "10.0.5.5", "02:00:00:00:00:01");
  old.online = false;
  old.superseded_at = seen;  // the same MAC on the same network now has .3
  component_->WithCache([&](PersistedInventory& cache) {
    cache.generation = 7;
    cache.targets = TargetMap{
        {"t-b", target("t-b", "net", "n2",
                       {device("t-b", "10.1.0.1", "02:00:00:00:00:02"),
                        device("t-b", "10.0.0.9", "02:00:00:00:00:03"),
                        device("t-b", "10.0.0.3", "02:00:00:00:00:01"), old})},
        {"t-a", target("t-a", "net", "n1",
                       {device("t-a", "10.0.0.100", "02:00:00:00:00:04"),
                        device("t-a", "10.0.0.9", "02:00:00:00:00:05")})},
        {"t-node",
         target("t-node", "node", "node-a", {device("t-node", "10.0.0.4", "02:00:00:00:00:06")})},
    };
  });
  struct Case {
    std::int64_t offset, limit;
    std::vector<std::string> devices;  // address/network
    std::optional<std::int64_t> next;
  };
  const std::vector<Case> cases = {
      {0, 2, {"10.0.0.3/n2", "10.0.0.9/n1"}, 2},
      {2, 2, {"10.0.0.9/n2", "10.0.0.100/n1"}, 4},
      {4, 2, {"10.1.0.1/n2"}, std::nullopt},
      {0,
       200,
       {"10.0.0.3/n2", "10.0.0.9/n1", "10.0.0.9/n2", "10.0.0.100/n1", "10.1.0.1/n2"},
       std::nullopt},
      {5, 1, {}, std::nullopt},
      {9, 3, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.limit);
    base::Result<inv::LocalPage> page =
        component_->ListLocalDevices(base::Background(), {.offset = c.offset, .limit = c.limit});
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(page->generation, 7u);
    ASSERT_EQ(page->networks.size(), 2u);  // every page, in id order
    EXPECT_EQ(page->networks[0].network.id, "n1");
    EXPECT_EQ(page->networks[1].network.id, "n2");
    EXPECT_EQ(page->networks[1].network.prefixes, std::vector<std::string>{"10.0.0.0/16"});
    std::vector<std::string> devices;
    for (const inv::LocalDevice& d : page->devices) {
      devices.push_back(d.device.address + "/" + d.network.id);
      EXPECT_EQ(d.device.id, DeviceID(d.network.id == "n1" ? "t-a" : "t-b", d.device.address));
    }
    EXPECT_EQ(devices, c.devices);
    EXPECT_EQ(page->page, (inv::PageInfo{.offset = c.offset,
                                         .limit = c.limit,
                                         .total = 5,
                                         .next_offset = c.next,
                                         .has_more = c.next.has_value()}));
  }

  for (const inv::LocalQuery& bad :
       {inv::LocalQuery{.offset = -1, .limit = 10}, inv::LocalQuery{.offset = 0, .limit = 0},
        inv::LocalQuery{.offset = 0, .limit = 201}}) {
    EXPECT_EQ(TextOf(component_->ListLocalDevices(base::Background(), bad).error()),
              (ErrorText{"invalid_request", "invalid local inventory query"}));
  }
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(TextOf(component_->ListLocalDevices(ended, {.offset = 0, .limit = 10}).error()),
            (ErrorText{"timeout", "local inventory request cancelled", true}));

  cfg_.inventory_scan = system::InventoryScanScope(system::kInventoryScanNone);
  MakeInventory();
  EXPECT_EQ(
      TextOf(component_->ListLocalDevices(base::Background(), {.offset = 0, .limit = 10}).error()),
      (ErrorText{"inventory_disabled", "inventory scanning is disabled"}));
}

TEST(QueryErrors, UplinkErrorsMapToInventoryErrors) {
  struct Case {
    std::string name;
    base::Error err;
    ErrorText want;
  } cases[] = {
      {"deadline", base::DeadlineExceeded, {"timeout", "inventory request timed out", true}},
      {"no such method",
       RPCErrorOf({-32601, "method_not_found", false, "no method"}),
       {"inventory_unsupported", "no method", false}},
      {"passed on",
       RPCErrorOf({-32000, "throttled", true, "slow down"}),
       {"throttled", "slow down", true}},
      {"offline",
       RPCErrorOf({-32000, "destination_offline", true, "gone"}),
       {"destination_offline", "gone", true}},
      {"other code",
       RPCErrorOf({-32000, "weird", false, "what"}),
       {"internal", "inventory relay failed", true}},
      {"plain error", base::Error::New("boom"), {"internal", "inventory relay failed", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(MapUplinkError(c.err)), c.want);
  }
  const uplink::RPCError plain = InventoryRPCError(base::Error::New("boom"));
  EXPECT_EQ(plain.code, "internal");
  EXPECT_EQ(plain.message, "inventory request failed");
  EXPECT_TRUE(plain.retryable);
}

}  // namespace
}  // namespace cv::component::networkinventory
