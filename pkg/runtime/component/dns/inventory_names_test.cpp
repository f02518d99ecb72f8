#include "pkg/runtime/component/dns/inventory_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/inventory_mirror.h"
#include "pkg/runtime/component/dns/inventory_testing.h"
#include "pkg/runtime/component/dns/inventory_wait_budget.h"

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
using ::testing::IsEmpty;

dnsmsg::Message Question(const std::string& name, std::uint16_t type = dnsmsg::kDNSTypeA) {
  dnsmsg::Message q;
  q.header.id = 42;
  q.header.recursion_desired = true;
  q.question.push_back({name, type, dnsmsg::kClassIN});
  return q;
}

struct Answer {
  bool handled = false;
  std::uint16_t rcode = 0;
  bool authoritative = false;
  std::vector<std::string> records;  // "name ttl address"
  std::string step;
};

NetworkZoneBinding LanBinding(std::uint64_t generation = 7, std::string network = "lan") {
  return {std::move(network),
          "lan.example",
          {{"a", "b"}, {"c", "d"}},
          {base::MustParsePrefix("192.168.1.0/24")},
          generation};
}

class InventoryNamesTest : public testing::MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    // Provider a: the printer by MAC and name, a second "Printer.local", the NAS, a name with
    // no alias, and devices never answered; provider c: the printer again.
    const std::vector<Device> a = {
        InventoryDevice("192.168.1.20", {"printer"}, "00:1A:2B:3C:4D:5E"),
        InventoryDevice("192.168.1.10", {"Printer.local"}),
        InventoryDevice("192.168.1.30", {"nas.office.local", "lan.example"}),
        InventoryDevice("192.168.1.40", {"printer.home"}),
        InventoryDevice("192.168.1.50", {"sleepy"}, "", "offline"),
        InventoryDevice("fd00::5", {"six"}),
        InventoryDevice("::ffff:192.168.1.60", {"mapped"}),
        InventoryDevice("10.0.0.5", {"far"}),
    };
    const std::vector<Device> c = {InventoryDevice("192.168.1.20", {"printer.lan.example"})};
    service_->SetScript([a, c](const Query& q) {
      return base::Result<Page>(
          InventoryPage(q, "lan", "lan.example", q.dst_serial == "a" ? a : c));
    });
    context_.network_zones = {LanBinding()};
  }

  void StartViews() {
    mirror_->SetService(service_);
    mirror_->Reconcile(InventorySnapshot(7, {InventoryRoute("lan", "lan.example", "a", "b"),
                                             InventoryRoute("lan", "lan.example", "c", "d")}));
  }
  void StartValid() {
    StartViews();
    WaitUntil([&] {
      const std::vector<NetworkInventoryZoneDiagnostic> zones = mirror_->Snapshot();
      return zones.size() == 1 && zones[0].views.size() == 2 && zones[0].views[0].valid &&
             zones[0].views[1].valid;
    });
  }

  Answer Ask(const std::string& name, std::uint16_t type = dnsmsg::kDNSTypeA,
             const base::Context& ctx = base::Background()) {
    QueryTrace trace;
    InventoryResult r = mirror_->Resolve(ctx, Question(name, type), &trace, context_);
    EXPECT_FALSE(r.error);
    Answer out;
    out.handled = r.handled;
    if (!trace.resolver.empty() && !trace.resolver.back().steps.empty()) {
      out.step = trace.resolver.back().steps.back();
    }
    if (!r.reply) return out;
    EXPECT_EQ(r.reply->header.id, 42);
    EXPECT_TRUE(r.reply->header.response);
    EXPECT_TRUE(r.reply->header.recursion_desired);
    EXPECT_TRUE(r.reply->header.recursion_available);
    EXPECT_THAT(r.reply->authority, IsEmpty());
    EXPECT_THAT(r.reply->additional, IsEmpty());
    out.rcode = r.reply->header.rcode;
    out.authoritative = r.reply->header.authoritative;
    for (const dnsmsg::Record& rec : r.reply->answer) {
      EXPECT_EQ(rec.type, dnsmsg::kDNSTypeA);
      out.records.push_back(fmt::format("{} {} {}", rec.name, rec.ttl,
                                        std::get<dnsmsg::AddressRdata>(rec.data).addr));
    }
    return out;
  }

  SourceResolverContext context_;
};

TEST_F(InventoryNamesTest, AnswersAliasesOfValidViews) {
  StartValid();
  struct Case {
    std::string name;
    std::uint16_t type;
    std::uint16_t rcode;
    std::vector<std::string> records;
    std::string step;
  };
  constexpr std::uint16_t kNoError = dnsmsg::kRcodeSuccess;
  constexpr std::uint16_t kNXDomain = dnsmsg::kRcodeNameError;
  const std::vector<Case> cases = {
      {"lan.example.", dnsmsg::kDNSTypeA, kNoError, {}, "inventory=NODATA(apex)"},
      {"printer.lan.example.",
       dnsmsg::kDNSTypeA,
       kNoError,
       {"printer.lan.example. 60 192.168.1.10", "printer.lan.example. 60 192.168.1.20"},
       "inventory=answered"},
      {"PRINTER.Lan.Example.",
       255,
       kNoError,
       {"PRINTER.Lan.Example. 60 192.168.1.10", "PRINTER.Lan.Example. 60 192.168.1.20"},
       "inventory=answered"},
      {"001a2b3c4d5e.lan.example.",
       dnsmsg::kDNSTypeA,
       kNoError,
       {"001a2b3c4d5e.lan.example. 60 192.168.1.20"},
       "inventory=answered"},
      {"nas.office.lan.example",
       dnsmsg::kDNSTypeA,
       kNoError,
       {"nas.office.lan.example 60 192.168.1.30"},
       "inventory=answered"},
      {"printer.lan.example.", dnsmsg::kDNSTypeAAAA, kNoError, {}, "inventory=NODATA"},
      {"nobody.lan.example.", dnsmsg::kDNSTypeAAAA, kNXDomain, {}, "inventory=NXDOMAIN"},
      {"printer.home.lan.example.", dnsmsg::kDNSTypeA, kNXDomain, {}, "inventory=NXDOMAIN"},
      {"sleepy.lan.example.", dnsmsg::kDNSTypeA, kNXDomain, {}, "inventory=NXDOMAIN"},
      {"six.lan.example.", dnsmsg::kDNSTypeA, kNXDomain, {}, "inventory=NXDOMAIN"},
      {"mapped.lan.example.", dnsmsg::kDNSTypeA, kNXDomain, {}, "inventory=NXDOMAIN"},
      {"far.lan.example.", dnsmsg::kDNSTypeA, kNXDomain, {}, "inventory=NXDOMAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer got = Ask(c.name, c.type);
    EXPECT_TRUE(got.handled);
    EXPECT_TRUE(got.authoritative);
    EXPECT_EQ(got.rcode, c.rcode);
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(got.step, c.step);
  }
  const Answer outside = Ask("www.example.com.");
  EXPECT_FALSE(outside.handled);
  EXPECT_EQ(outside.step, "");
  EXPECT_TRUE(mirror_->CanUseResponseCache(Question("printer.lan.example."), context_));
  EXPECT_FALSE(mirror_->CanUseResponseCache(Question("www.example.com."), context_));
}

TEST_F(InventoryNamesTest, AMissRefreshesOnceIn30Seconds) {
  StartValid();
  EXPECT_EQ(service_->Calls(), 2);
  EXPECT_EQ(Ask("nobody.lan.example.").step, "inventory=NXDOMAIN");
  EXPECT_EQ(service_->Calls(), 4);  // both views, awaited
  EXPECT_EQ(Ask("other.lan.example.").step, "inventory=NXDOMAIN");
  EXPECT_EQ(service_->Calls(), 4);
  clock_->Advance(std::chrono::seconds(30));
  EXPECT_EQ(Ask("other.lan.example.").step, "inventory=NXDOMAIN");
  EXPECT_EQ(service_->Calls(), 6);
}

TEST_F(InventoryNamesTest, ViewsNeverFetchedFailAfterTwoSeconds) {
  service_->Hold();
  StartViews();
  service_->WaitForHeld(2);
  // The scheduler's timer and one time-out per fetch; the query's wait adds the fourth.
  clock_->WaitForTimers(3);
  auto asked = std::async(std::launch::async, [&] { return Ask("printer.lan.example."); });
  clock_->WaitForTimers(4);
  clock_->Advance(std::chrono::seconds(2));
  const Answer got = asked.get();
  EXPECT_EQ(got.rcode, dnsmsg::kRcodeServerFailure);
  EXPECT_EQ(got.step, "inventory=SERVFAIL(no-cache)");
}

TEST_F(InventoryNamesTest, AtMostHalfTheWorkersWaitOnARefresh) {
  service_->Hold();
  StartViews();
  service_->WaitForHeld(2);
  clock_->WaitForTimers(3);
  const base::Context ctx =
      WithInventoryWaitBudget(base::Background(), std::make_shared<InventoryWaitBudget>(2));
  auto waiting =
      std::async(std::launch::async, [&] { return Ask("printer.lan.example.", 1, ctx); });
  clock_->WaitForTimers(4);
  // The second worker of the endpoint is judged at once, with the clock standing still.
  const Answer judged = Ask("nas.office.lan.example.", dnsmsg::kDNSTypeA, ctx);
  EXPECT_EQ(judged.step, "inventory=SERVFAIL(no-cache)");
  EXPECT_EQ(clock_->PendingTimers(), 4);
  service_->Release();
  EXPECT_EQ(waiting.get().records,
            (std::vector<std::string>{"printer.lan.example. 60 192.168.1.10",
                                      "printer.lan.example. 60 192.168.1.20"}));
}

TEST_F(InventoryNamesTest, PolicyProblemsFailTheServer) {
  StartValid();
  // A second network with the same domain: both zones, both bound.
  mirror_->Reconcile(InventorySnapshot(7, {InventoryRoute("lan", "lan.example", "a", "b"),
                                           InventoryRoute("lan", "lan.example", "c", "d"),
                                           InventoryRoute("lan2", "lan.example", "e", "f")}));
  context_.network_zones = {LanBinding(), LanBinding(7, "lan2")};
  EXPECT_EQ(Ask("printer.lan.example.").step, "inventory=SERVFAIL(conflict)");
  EXPECT_FALSE(mirror_->CanUseResponseCache(Question("printer.lan.example."), context_));

  context_.network_zones = {LanBinding(6)};
  const Answer stale = Ask("printer.lan.example.");
  EXPECT_EQ(stale.rcode, dnsmsg::kRcodeServerFailure);
  EXPECT_EQ(stale.step, "inventory=SERVFAIL(stale-policy)");
  EXPECT_FALSE(mirror_->CanUseResponseCache(Question("printer.lan.example."), context_));

  // The policy moves on while a miss waits.
  context_.network_zones = {LanBinding()};
  service_->Hold();
  auto asked = std::async(std::launch::async, [&] { return Ask("nobody.lan.example."); });
  service_->WaitForHeld(2);
  mirror_->Reconcile(InventorySnapshot(8, {InventoryRoute("lan", "lan.example", "a", "b"),
                                           InventoryRoute("lan", "lan.example", "c", "d")}));
  service_->Release();
  EXPECT_EQ(asked.get().step, "inventory=SERVFAIL(policy-changed)");
}

TEST(InventoryAliasTest, HostNamesAndMACs) {
  struct Case {
    std::string hostname;
    std::optional<std::string> alias;
  };
  const std::vector<Case> cases = {
      {"printer", "printer.lan.example"},
      {" Printer.local. ", "printer.lan.example"},
      {"nas.office.local", "nas.office.lan.example"},
      {"printer.lan.example", "printer.lan.example"},
      {"printer.home", std::nullopt},
      {".local", "local.lan.example"},
      {"", std::nullopt},
      {"bad_name", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkInventoryAlias(c.hostname, "lan.example"), c.alias) << c.hostname;
  }
  EXPECT_EQ(NetworkInventoryAlias("printer", "bad_domain"), std::nullopt);
  for (const char* mac : {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e", " 001A.2B3C.4D5E "}) {
    EXPECT_EQ(NetworkInventoryMACAlias(mac, "lan.example"), "001a2b3c4d5e.lan.example") << mac;
  }
  for (const char* mac : {"00:1A:2B:3C:4D", "00:1A-2B:3C:4D:5E", "00:1A:2B:3C:4D:5G",
                          "00:1a:2b:3c:4d:5e:6f:70", ""}) {
    EXPECT_EQ(NetworkInventoryMACAlias(mac, "lan.example"), std::nullopt) << mac;
  }
}

}  // namespace
}  // namespace cv::component::dns
