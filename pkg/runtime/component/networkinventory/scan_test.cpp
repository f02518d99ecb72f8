#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/runtime/component/networkinventory/component.h"
#include "pkg/runtime/component/networkinventory/networkinventory_testing.h"

namespace cv::component::networkinventory {
namespace {

using std::chrono::milliseconds;
using testing::InventoryTest;
using testing::LanPolicy;

// A LAN behind this node: 10.0.0.0/24 on eth0, this host at 10.0.0.1.
class LanScanTest : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped()) return;
    cfg_.inventory_scan = system::InventoryScanScope(system::kInventoryScanAll);
    cfg_.inventory_scan_ports = {22, 443};
    connectivity_->Set(LanPolicy("10.0.0.0/24"));
    runshared::NetworkSnapshot n;
    runshared::DiscoveredInterface eth0;
    eth0.name = "eth0";
    eth0.index = 2;
    eth0.hardware_addr = "aa:bb:cc:00:00:01";
    eth0.kind = "ethernet";
    eth0.is_up = true;
    eth0.addresses = {"10.0.0.1/24"};
    n.discovered.interfaces = std::vector<runshared::DiscoveredInterface>{eth0};
    networks_->Set(n);
    for (int i = 2; i <= 101; ++i) {
      scanner_->live["10.0.0." + std::to_string(i)] = fmt::format("02:00:00:00:00:{:02x}", i);
    }
    scanner_->ptr_names["10.0.0.7"] = {"printer.lan.", "bad name"};
    scanner_->open = {22};
    scanner_->hold = std::chrono::seconds(1);
  }

  std::shared_ptr<testing::FakeScanner> scanner_ = std::make_shared<testing::FakeScanner>(clock_);
};

TEST_F(LanScanTest, ScansKeepToTheBucketsAndSlots) {
  Dependencies deps;
  deps.scanner = scanner_;
  MakeInventory(std::move(deps));
  ASSERT_FALSE(component_->StartAsync());
  clock_->WaitForTimers(2);
  const base::Time start = clock_->Now();
  bool done = false;
  for (int step = 0; step < 6000 && !done; ++step) {
    clock_->Advance(milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Touches never outrun 128 per second after the burst of 128.
    const double elapsed = std::chrono::duration<double>(clock_->Now().Sub(start)).count();
    ASSERT_LE(scanner_->touches.Total(), 128 + static_cast<int>(elapsed * 128) + 1);
    ASSERT_LE(scanner_->probes.Total(), 128 + static_cast<int>(elapsed * 128) + 1);
    std::optional<TargetRecord> t = Target("t-lan");
    done = t && t->scan.state == "ready" && t->service_coverage_complete;
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(scanner_->touches.Total(), 253);
  EXPECT_LE(scanner_->probes.Max(), 32);
  EXPECT_LE(scanner_->ptrs.Max(), 16);
  EXPECT_LE(scanner_->mdns.Max(), 4);
  const TargetRecord lan = *Target("t-lan");
  EXPECT_EQ(lan.devices.size(), 100u);
  const DeviceRecord& printer = *lan.devices.at(DeviceID("t-lan", "10.0.0.7"));
  EXPECT_EQ(printer.mac, "02:00:00:00:00:07");
  EXPECT_EQ(printer.hostnames, std::vector<std::string>{"printer.lan"});
  EXPECT_EQ(printer.services.at("tcp:22")->state, "open");
  EXPECT_FALSE(printer.services.contains("tcp:443"));
  EXPECT_EQ(lan.scan.coverage, "full");
  component_->StopAsync();
  EXPECT_EQ(component_->CacheCopy().targets->size(), 1u);
}

TEST_F(LanScanTest, MDNSNamesReachTheLogOnlyWhenValid) {
  scanner_->hold = {};
  scanner_->mdns_names["10.0.0.9"] = {"cam\x1b[2J.lan", "cam.lan.", "x\r\nFAKE | ERROR | y",
                                      "bell\a"};
  component::testing::LogLines lines(logging::kSillyLevel);
  Dependencies deps;
  deps.scanner = scanner_;
  MakeInventory(std::move(deps));
  ASSERT_FALSE(component_->StartAsync());
  clock_->WaitForTimers(2);
  ASSERT_TRUE(testing::Eventually([&] {
    clock_->Advance(milliseconds(100));
    std::optional<TargetRecord> t = Target("t-lan");
    return t && t->scan.state == "ready";
  }));
  component_->StopAsync();
  EXPECT_EQ(Target("t-lan")->devices.at(DeviceID("t-lan", "10.0.0.9"))->hostnames,
            std::vector<std::string>{"cam.lan"});
  EXPECT_EQ(lines.Matching("mDNS discovery result"),
            std::vector<std::string>{"Discovery | SILLY | mDNS discovery result "
                                     "(network=n1, address=10.0.0.9, names=[cam.lan])"});
}

}  // namespace
}  // namespace cv::component::networkinventory
