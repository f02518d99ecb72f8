#include "pkg/runtime/component/networkinventory/reconciliation.h"

#include <gtest/gtest.h>

namespace cv::component::networkinventory {
namespace {

const base::Time kNow = base::Time::FromUnix(1714557600, 0);

ScanCandidate NetCandidate() {
  ScanCandidate c;
  c.target_id = "t-lan";
  c.destination = {"net", "n1"};
  c.destination_name = "LAN";
  c.attachments = std::vector<ScanAttachment>{
      {.interface_name = "eth0",
       .interface_index = 2,
       .source_address = base::MustParseAddr("10.0.0.1"),
       .prefix = base::MustParsePrefix("10.0.0.0/24"),
       .excluded = std::vector<base::Addr>{base::MustParseAddr("10.0.0.1")}}};
  c.all_attachments = c.attachments;
  c.ports = {22};
  return c;
}

TEST(Reconciliation, CandidatesMoveTheirRecordsThroughTheStates) {
  PersistedInventory cache = EmptyInventory();
  ScanCandidate c = NetCandidate();
  Reconciled first = ReconcileCandidateRecord(cache, c, kNow);
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.dirty);
  TargetRecord& record = *cache.targets->at("t-lan");
  EXPECT_EQ(record.scan.state, "pending");
  EXPECT_EQ(record.scan.coverage, "rotating");
  EXPECT_EQ(record.destination.prefixes, std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_EQ(cache.generation, 1u);

  // Nothing changed: no write, the same generation.
  Reconciled again = ReconcileCandidateRecord(cache, c, kNow);
  EXPECT_FALSE(again.changed);
  EXPECT_FALSE(again.dirty);
  EXPECT_EQ(cache.generation, 1u);

  // Ports change only: devices, host coverage and position stay; the service cycle restarts.
  record.scan.state = "ready";
  record.host_coverage_complete = true;
  record.address_position = "eth0|10.0.0.0/24|10.0.0.9";
  DeviceRecord device;
  device.id = "d";
  device.attachment_key = "eth0|10.0.0.0/24";
  record.devices["d"] = device;
  c.ports = {};
  Reconciled ports = ReconcileCandidateRecord(cache, c, kNow);
  EXPECT_TRUE(ports.changed);
  EXPECT_EQ(record.scan.state, "pending");
  EXPECT_TRUE(record.host_coverage_complete);
  EXPECT_TRUE(record.service_coverage_complete);  // no port: complete at once
  EXPECT_EQ(record.address_position, "eth0|10.0.0.0/24|10.0.0.9");
  EXPECT_EQ(record.devices.size(), 1u);

  // Disabled: exactly this summary.
  c.disabled = true;
  ReconcileCandidateRecord(cache, c, kNow);
  EXPECT_EQ(record.scan.state, "disabled");
  EXPECT_EQ(record.scan.coverage, "disabled");
  EXPECT_EQ(record.scan.diagnostic, "inventory_scan_disabled");
  EXPECT_FALSE(record.scan.last_host_scan_at);

  // Unsupported: no devices, the reason as diagnostic.
  c.disabled = false;
  c.unsupported = "routed_only";
  ReconcileCandidateRecord(cache, c, kNow);
  EXPECT_TRUE(ReconcileUnsupportedRecord(cache, c));
  EXPECT_TRUE(record.devices.empty());
  EXPECT_EQ(record.scan.state, "unsupported");
  EXPECT_EQ(record.scan.coverage, "unsupported");
  EXPECT_EQ(record.scan.diagnostic, "routed_only");

  // Two removed targets raise the generation by two.
  ScanCandidate other = NetCandidate();
  other.target_id = "t-other";
  ReconcileCandidateRecord(cache, other, kNow);
  const std::uint64_t before = cache.generation;
  EXPECT_EQ(RemoveTargets(cache, {}), 2);
  EXPECT_EQ(cache.generation, before + 2);
}

TEST(Reconciliation, SignaturesIgnoreNamesAndRoutesButNotBindings) {
  ScanCandidate a = NetCandidate();
  ScanCandidate b = a;
  b.destination_name = "Other";
  b.target_id = "t-x";
  b.routes.resize(3);
  EXPECT_EQ(ScanCandidateSignature(a), ScanCandidateSignature(b));
  EXPECT_EQ(ScanCandidateSignature(a).size(), 32u);
  b.attachments->at(0).excluded.reset();
  EXPECT_NE(BindingSignature(a), BindingSignature(b));
  EXPECT_EQ(PortSignature(a), PortSignature(b));
}

}  // namespace
}  // namespace cv::component::networkinventory
