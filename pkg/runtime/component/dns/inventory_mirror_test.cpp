#include "pkg/runtime/component/dns/inventory_mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/runtime/component/dns/inventory_domain.h"
#include "pkg/runtime/component/dns/inventory_fetch.h"
#include "pkg/runtime/component/dns/inventory_testing.h"

namespace cv::component::dns {
namespace {

using networkinventory::Device;
using networkinventory::Page;
using networkinventory::Query;
using ::testing::ElementsAre;
using testing::InventoryDevice;
using testing::InventoryPage;
using testing::InventoryRoute;
using testing::InventorySnapshot;
using testing::MirrorTest;

std::vector<Device> Devices(int n) {
  std::vector<Device> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(InventoryDevice(fmt::format("192.168.{}.{}", i / 200, i % 200 + 1),
                                  {fmt::format("host{}", i)}));
  }
  return out;
}

TEST(InventoryFetchTest, EachPageRuleFailsWithItsText) {
  const std::vector<Device> devices = Devices(250);
  struct Case {
    const char* name;
    std::function<void(Page&)> change;  // applied to every page
    const char* want;                   // empty: success
    int calls;
  };
  int call = 0;
  const std::vector<Case> cases = {
      {"well-behaved", [](Page&) {}, "", 2},
      {"201 devices", [](Page& p) { p.devices.push_back(p.devices.front()); },
       "peer inventory page identity is inconsistent", 1},
      {"limit 100", [](Page& p) { p.page.limit = 100; },
       "peer inventory page identity is inconsistent", 1},
      {"another network name", [](Page& p) { p.destination.name = "other.example"; },
       "peer inventory page identity is inconsistent", 1},
      {"no source node", [](Page& p) { p.src_node_id.clear(); },
       "peer inventory page identity is inconsistent", 1},
      {"total 8193", [](Page& p) { p.page.total = 8193; },
       "peer inventory exceeds the DNS mirror limit", 1},
      {"negative total", [](Page& p) { p.page.total = -1; },
       "peer inventory exceeds the DNS mirror limit", 1},
      {"next offset not offset plus devices",
       [](Page& p) {
         if (p.page.has_more) p.page.next_offset = 150;
       },
       "peer inventory next offset is inconsistent", 1},
      {"last page with a next offset",
       [](Page& p) {
         if (!p.page.has_more) p.page.next_offset = 250;
       },
       "peer inventory final page is inconsistent", 2},
      {"total changes", [](Page& p) { p.page.total += p.page.offset; },
       "peer inventory pagination changed during fetch", 2},
      {"generation changes on every read", [&](Page& p) { p.generation = ++call; },
       "network inventory generation changed during pagination", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeInventoryService service;
    service.SetScript([&](const Query& q) {
      Page p = InventoryPage(q, "lan", "LAN.example.", devices);
      c.change(p);
      return base::Result<Page>(p);
    });
    base::Result<FetchedInventory> got =
        FetchNetworkInventoryView(base::Background(), service, "lan", "lan.example", "a", "b");
    EXPECT_EQ(service.Calls(), c.calls);
    if (*c.want == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->devices, devices);
      EXPECT_THAT(service.Queries(),
                  ElementsAre(Query{"a", "b", 0, 200}, Query{"a", "b", 200, 200}));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  testing::FakeInventoryService failing;
  failing.SetScript([](const Query&) { return base::Result<Page>(base::Error::New("offline")); });
  base::Result<FetchedInventory> got =
      FetchNetworkInventoryView(base::Background(), failing, "lan", "lan.example", "a", "b");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "querying peer inventory: offline");
}

TEST(InventoryMirrorRulesTest, JitterAndDomainIndexOrder) {
  EXPECT_EQ(NetworkInventoryViewJitter({"a", "b"}), std::chrono::seconds(28));
  EXPECT_EQ(NetworkInventoryViewJitter({"", ""}), std::chrono::seconds(0));
  EXPECT_THAT(
      NetworkInventoryDomainIndex(
          {{"n3", "b.example"}, {"n1", "a.example"}, {"n4", "b.example.org"}, {"n2", "b.example"}}),
      ElementsAre(NetworkInventoryDomainIndexEntry{"b.example.org", {"n4"}},
                  NetworkInventoryDomainIndexEntry{"a.example", {"n1"}},
                  NetworkInventoryDomainIndexEntry{"b.example", {"n2", "n3"}}));
  EXPECT_EQ(NormalizeNetworkInventoryDomain(" .Lan.Example. "), "lan.example");
  EXPECT_EQ(NormalizeNetworkInventoryDomain("bad_name.example"), std::nullopt);
  EXPECT_EQ(NormalizeNetworkInventoryDomain("-lan.example"), std::nullopt);
  EXPECT_EQ(NormalizeNetworkInventoryDomain(std::string(64, 'a') + ".example"), std::nullopt);
}

TEST_F(MirrorTest, FetchesAtOnceThenFiveMinutesAndJitterAfterEachFetch) {
  Serve(Devices(3));
  StartLan();
  WaitUntil([&] { return LanView().valid; });
  const base::Time first = clock_->Now();
  EXPECT_EQ(LanView().device_count, 3);
  EXPECT_EQ(LanView().last_success, first);
  EXPECT_EQ(LanView().expires_at, first.Add(std::chrono::minutes(15)));
  // Due 5 min 28 s after the fetch; the scheduler looks every 15 s, first at 5 min 30 s.
  clock_->Advance(std::chrono::seconds(329));
  EXPECT_FALSE(LanView().refreshing);
  EXPECT_EQ(service_->Calls(), 1);
  clock_->Advance(std::chrono::seconds(1));
  WaitUntil([&] { return LanView().last_success == first.Add(std::chrono::seconds(330)); });
  EXPECT_EQ(service_->Calls(), 2);
}

TEST_F(MirrorTest, DataStaysValidFifteenMinutesThroughFailedRefreshes) {
  Serve(Devices(3));
  StartLan();
  WaitUntil([&] { return LanView().valid; });
  int read = 0;
  service_->SetScript([&](const Query& q) {
    return base::Result<Page>(InventoryPage(q, "lan", "lan.example", Devices(300), ++read));
  });
  clock_->Advance(std::chrono::seconds(330));
  WaitUntil([&] { return LanView().last_error == "inventory_changed"; });
  EXPECT_EQ(read, 8);
  EXPECT_TRUE(LanView().valid);
  EXPECT_EQ(LanView().device_count, 3);

  service_->SetScript([](const Query&) { return base::Result<Page>(base::Error::New("down")); });
  clock_->Advance(std::chrono::seconds(330));
  WaitUntil([&] { return LanView().last_error == "refresh_failed"; });
  clock_->Advance(std::chrono::seconds(239));
  EXPECT_TRUE(LanView().valid);
  clock_->Advance(std::chrono::seconds(1));  // 15 min after the success
  EXPECT_FALSE(LanView().valid);
  EXPECT_EQ(LanView().device_count, 3);

  service_->Hold();
  clock_->Advance(std::chrono::seconds(90));  // the next refresh, at 16 min 30 s
  service_->WaitForHeld(1);
  clock_->Advance(std::chrono::seconds(30));
  WaitUntil([&] { return LanView().last_error == "timeout"; });
}

TEST_F(MirrorTest, WithoutAServiceRefreshesEndCancelledUntilOneIsSet) {
  Serve(Devices(2));
  mirror_->Reconcile(InventorySnapshot(7, {InventoryRoute("lan", "lan.example", "a", "b")}));
  WaitUntil([&] { return LanView().last_error == "cancelled" && !LanView().refreshing; });
  EXPECT_EQ(service_->Calls(), 0);
  mirror_->SetService(service_);  // due at once, not in 5 minutes
  WaitUntil([&] { return LanView().valid; });
  EXPECT_EQ(LanView().last_error, "");
}

TEST_F(MirrorTest, ServiceSetDuringARefreshRefreshesAgainAtItsEnd) {
  Serve(Devices(1));
  service_->Hold();
  StartLan();
  service_->WaitForHeld(1);
  mirror_->SetService(service_);
  service_->Release();
  service_->WaitForCalls(2);
  WaitUntil([&] { return !LanView().refreshing && LanView().valid; });
  EXPECT_EQ(service_->Calls(), 2);
}

class TenViewsTest : public MirrorTest {
 protected:
  void StartTen() {
    std::vector<connectivity::ResolvedPolicyRoute> routes;
    for (int i = 0; i < 10; ++i) {
      routes.push_back(InventoryRoute("lan", "lan.example", "a", fmt::format("t{}", i)));
    }
    Serve(Devices(1));
    service_->Hold();
    mirror_->SetService(service_);
    mirror_->Reconcile(InventorySnapshot(7, routes));
    service_->WaitForHeld(kInventoryRefreshThreads);
  }
  std::vector<NetworkInventoryViewDiagnostic> Views() const {
    std::vector<NetworkInventoryZoneDiagnostic> zones = mirror_->Snapshot();
    return zones.empty() ? std::vector<NetworkInventoryViewDiagnostic>{} : zones.front().views;
  }
};

TEST_F(TenViewsTest, NeverMoreThanFourFetchesAtOnce) {
  StartTen();
  EXPECT_EQ(service_->Running(), 4);
  for (const NetworkInventoryViewDiagnostic& v : Views()) EXPECT_TRUE(v.refreshing);
  service_->Release();
  WaitUntil([&] {
    for (const NetworkInventoryViewDiagnostic& v : Views()) {
      if (!v.valid) return false;
    }
    return true;
  });
  EXPECT_EQ(service_->Calls(), 10);
  EXPECT_EQ(service_->MaxRunning(), 4);
}

TEST_F(TenViewsTest, CloseFinishesTheWaitingViewsCancelled) {
  StartTen();
  std::vector<std::shared_ptr<NetworkInventoryView>> views;
  for (int i = 0; i < 10; ++i)
    views.push_back(mirror_->FindView("lan", {"a", fmt::format("t{}", i)}));
  mirror_->Close();
  EXPECT_EQ(service_->Running(), 0);
  EXPECT_EQ(service_->Calls(), 4);
  for (const auto& view : views) {
    ASSERT_NE(view, nullptr);
    const NetworkInventoryViewDiagnostic d = view->Diagnostic(clock_->Now());
    EXPECT_FALSE(d.refreshing);
    EXPECT_EQ(d.last_error, "cancelled");
  }
  EXPECT_TRUE(mirror_->Snapshot().empty());
  EXPECT_EQ(mirror_->StartRefresh("lan", views.front(), true), nullptr);
}

TEST_F(MirrorTest, TwoDomainsForOneNetworkMakeNoZoneAndDeactivateItsViews) {
  Serve(Devices(2));
  StartLan();
  WaitUntil([&] { return LanView().valid; });
  const std::shared_ptr<NetworkInventoryView> view = mirror_->FindView("lan", {"a", "b"});
  ASSERT_NE(view, nullptr);
  mirror_->Reconcile(InventorySnapshot(8, {InventoryRoute("lan", "lan.example", "a", "b"),
                                           InventoryRoute("lan", "other.example", "c", "d")}));
  EXPECT_TRUE(mirror_->Snapshot().empty());
  const NetworkInventoryViewDiagnostic d = view->Diagnostic(clock_->Now());
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.device_count, 0);
  EXPECT_EQ(view->BeginRefresh(clock_->Now(), true).done, nullptr);
}

TEST_F(MirrorTest, RoutesThatYieldNoView) {
  struct Case {
    const char* name;
    std::function<void(connectivity::ResolvedPolicyRoute&)> change;
  };
  const std::vector<Case> cases = {
      {"invalid name", [](auto& r) { r.destination_network_name = "lan_x"; }},
      {"blocked", [](auto& r) { r.policy_validity = "blocked"; }},
      {"not wanted", [](auto& r) { r.intent = {}; }},
      {"not ready", [](auto& r) { r.operational_state = "inactive"; }},
      {"another source node", [](auto& r) { r.src_node_id = "other"; }},
      {"to this node", [](auto& r) { r.dst_node_id = "self"; }},
      {"blank provider", [](auto& r) { r.dst_node_id = " "; }},
      {"a node", [](auto& r) { r.dst.type = "node"; }},
      {"no target", [](auto& r) { r.target_id.clear(); }},
      {"selectable without selection", [](auto& r) { r.connectivity_class = "selectable"; }},
  };
  mirror_->Reconcile(InventorySnapshot(1, {}));
  for (const Case& c : cases) {
    connectivity::ResolvedPolicyRoute r = InventoryRoute("lan", "lan.example", "a", "b");
    EXPECT_TRUE(mirror_->RouteView(r).has_value());
    c.change(r);
    EXPECT_FALSE(mirror_->RouteView(r).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace cv::component::dns
