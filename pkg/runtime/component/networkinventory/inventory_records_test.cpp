#include "pkg/runtime/component/networkinventory/inventory_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::component::networkinventory {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;

ScanAttachment Attachment(std::string name, std::string prefix, std::string source,
                          std::vector<std::string> excluded = {}) {
  ScanAttachment a{.interface_name = std::move(name),
                   .interface_index = 2,
                   .source_address = MustParseAddr(source),
                   .prefix = MustParsePrefix(prefix),
                   .excluded = std::nullopt};
  if (!excluded.empty()) {
    a.excluded.emplace();
    for (const std::string& e : excluded) a.excluded->push_back(MustParseAddr(e));
  }
  return a;
}

// Expected values from Python: hashlib.sha256(target + b"\0" + address).digest()[:16].hex().
TEST(InventoryRecords, DeviceIDsMatchSHA256OfTargetZeroAddress) {
  struct Case {
    std::string target, address, want;
  } cases[] = {
      {"t1", "192.168.1.20", "device_eeda84aff0b912a355c4eb066cc1469c"},
      {"t2", "192.168.1.20", "device_374be775f05d774c42969202efd19651"},
      {"tgt-node", "100.64.0.5", "device_7b6c322bb60a7a53dae8025c25e308ee"},
      {"", "0.0.0.0", "device_eac4794c64bfd985b0d086af1e95038e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.address);
    EXPECT_EQ(DeviceID(c.target, c.address), c.want);
  }
  EXPECT_EQ(ServiceKey("TCP", 22), "tcp:22");
}

// Expected counts and addresses from Python's ipaddress (hosts() below /31, every address else).
TEST(InventoryRecords, UsableAddressesFollowIpaddress) {
  struct Case {
    std::string prefix;
    std::uint64_t count;
    std::string first, last;
  } cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
      {"10.0.0.0/31", 2, "10.0.0.0", "10.0.0.1"},
      {"10.0.0.7/32", 1, "10.0.0.7", "10.0.0.7"},
      {"172.16.0.0/18", 16382, "172.16.0.1", "172.16.63.254"},
      {"169.254.0.0/16", 0, "", ""},
      {"127.0.0.0/8", 0, "", ""},
      {"224.0.0.0/24", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const base::Prefix p = MustParsePrefix(c.prefix);
    ASSERT_EQ(UsableAddressCount(p), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(UsableAddressAt(p, 0).String(), c.first);
    EXPECT_EQ(UsableAddressAt(p, c.count - 1).String(), c.last);
    EXPECT_EQ(UsableAddressOrdinal(p, MustParseAddr(c.last)), c.count - 1);
  }
  const base::Prefix p24 = MustParsePrefix("192.168.1.0/24");
  EXPECT_FALSE(UsableAddressOrdinal(p24, MustParseAddr("192.168.1.0")));
  EXPECT_FALSE(UsableAddressOrdinal(p24, MustParseAddr("192.168.1.255")));

  // The host at .10: 253 left; index 8 is .9 and index 9 is .11.
  const ScanAttachment host10 =
      Attachment("eth0", "192.168.1.0/24", "192.168.1.10", {"192.168.1.10"});
  EXPECT_EQ(UsableAttachmentAddressCount(host10), 253u);
  EXPECT_EQ(UsableAttachmentAddressAt(host10, 8).String(), "192.168.1.9");
  EXPECT_EQ(UsableAttachmentAddressAt(host10, 9).String(), "192.168.1.11");
  EXPECT_EQ(UsableAttachmentAddressAt(host10, 252).String(), "192.168.1.254");
  // A /32 holding only the host's own address has none.
  EXPECT_EQ(UsableAttachmentAddressCount(Attachment("eth0", "10.0.0.7/32", "10.0.0.7")), 0u);
}

// 20474 usable addresses over two attachments (Python: hosts() minus 10.0.0.1 and 10.1.0.1).
TEST(InventoryRecords, AddressWindowsResumeAfterTheirLastAddressAndWrap) {
  const std::vector<ScanAttachment> attachments = {
      Attachment("eth0", "10.0.0.0/18", "10.0.0.1"),
      Attachment("eth1", "10.1.0.0/20", "10.1.0.1"),
  };
  auto [w1, total] = AddressWindowAfter(attachments, "", kAddressWindowLimit);
  ASSERT_EQ(total, 20474u);
  ASSERT_EQ(w1.size(), 8192u);
  EXPECT_EQ(w1.front().address.String(), "10.0.0.2");
  EXPECT_EQ(w1.back().address.String(), "10.0.32.1");
  auto [w2, t2] = AddressWindowAfter(attachments, ScanAddressKey(w1.back()), kAddressWindowLimit);
  EXPECT_EQ(w2.front().address.String(), "10.0.32.2");
  EXPECT_EQ(w2.back().address.String(), "10.1.0.4");
  EXPECT_EQ(w2.back().attachment.interface_name, "eth1");
  auto [w3, t3] = AddressWindowAfter(attachments, ScanAddressKey(w2.back()), kAddressWindowLimit);
  EXPECT_EQ(w3.front().address.String(), "10.1.0.5");
  EXPECT_EQ(w3.back().address.String(), "10.0.16.7");  // wrapped to the first attachment

  // Positions that restart at the beginning.
  const ScanAttachment host10 = Attachment("eth0", "192.168.1.0/24", "192.168.1.10");
  for (const std::string position :
       {"eth0|192.168.1.0/24|192.168.1.254", "eth9|192.168.1.0/24|192.168.1.5",
        "eth0|192.168.1.0/24|192.168.1.10", "eth0|192.168.1.0/24|junk"}) {
    SCOPED_TRACE(position);
    auto [w, n] = AddressWindowAfter({host10}, position, kAddressWindowLimit);
    ASSERT_EQ(n, 253u);
    EXPECT_EQ(w.front().address.String(), "192.168.1.1");
  }
  auto [w, n] = AddressWindow({host10}, 252, 2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].address.String(), "192.168.1.254");
  EXPECT_EQ(w[1].address.String(), "192.168.1.1");
}

TEST(InventoryRecords, NeighbourEntriesCountOnlyForUnicastMACsInsideThePrefix) {
  const base::Prefix p = MustParsePrefix("192.168.1.0/24");
  struct Case {
    std::string address, mac;
    bool want;
  } cases[] = {
      {"192.168.1.20", "aa:bb:cc:dd:ee:f0", true},
      {"192.168.1.20", "AA-BB-CC-DD-EE-F0", true},
      {"192.168.1.20", "aabb.ccdd.eef0", true},
      {"192.168.1.20", "ff:ff:ff:ff:ff:ff", false},
      {"192.168.1.20", "00:00:00:00:00:00", false},
      {"192.168.1.20", "01:00:5e:00:00:01", false},
      {"192.168.1.20", "aa:bb:cc:dd:ee:f0:11:22", false},
      {"192.168.2.20", "aa:bb:cc:dd:ee:f0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.mac);
    EXPECT_EQ(ValidObservation(p, {.address = MustParseAddr(c.address), .mac = c.mac}), c.want);
  }
}

TEST(InventoryRecords, DevicesGoOfflineAtTheSecondMissAfterTenMinutesAndAreSuperseded) {
  const base::Time t0 = base::Time::FromUnix(1714557600, 0);
  const ScanAttachment eth0 = Attachment("eth0", "192.168.1.0/24", "192.168.1.10");
  TargetRecord record;
  record.target_id = "t1";
  ObserveNeighbor(record, {MustParseAddr("192.168.1.20"), "AA:BB:CC:DD:EE:01", true}, true, eth0,
                  {"b.lan", "a.lan"}, t0);
  DeviceRecord& d = *record.devices.at(DeviceID("t1", "192.168.1.20"));
  EXPECT_EQ(d.mac, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(d.attachment_key, "eth0|192.168.1.0/24");
  EXPECT_EQ(d.hostnames, (std::vector<std::string>{"a.lan", "b.lan"}));
  EXPECT_FALSE(MarkDeviceMissed(d, t0.Add(std::chrono::minutes(1))));
  EXPECT_TRUE(d.online);
  EXPECT_FALSE(MarkDeviceMissed(d, t0.Add(std::chrono::minutes(5))));  // within 10 min
  EXPECT_TRUE(MarkDeviceMissed(d, t0.Add(std::chrono::minutes(10))));
  EXPECT_FALSE(d.online);

  // The same MAC online at a new address supersedes the old record.
  const base::Time t1 = t0.Add(std::chrono::minutes(20));
  ObserveNeighbor(record, {MustParseAddr("192.168.1.30"), "aa:bb:cc:dd:ee:01", true}, true, eth0,
                  {}, t1);
  ReconcileSuperseded(record, t1);
  EXPECT_EQ(record.devices.at(DeviceID("t1", "192.168.1.20"))->superseded_at, t1);
  // Another MAC answering at a known address starts a fresh device with only the new names.
  ObserveNeighbor(record, {MustParseAddr("192.168.1.30"), "aa:bb:cc:dd:ee:99", true}, true, eth0,
                  {"new.lan"}, t1);
  const DeviceRecord& fresh = *record.devices.at(DeviceID("t1", "192.168.1.30"));
  EXPECT_EQ(fresh.first_seen_at, t1);
  EXPECT_EQ(fresh.hostnames, std::vector<std::string>{"new.lan"});
  // Aged out a week after it was last seen.
  PruneAged(record, t0.Add(kAgeOut + std::chrono::minutes(1)));
  EXPECT_FALSE(record.devices.contains(DeviceID("t1", "192.168.1.20")));
  EXPECT_TRUE(record.devices.contains(DeviceID("t1", "192.168.1.30")));
}

TEST(InventoryRecords, HostNamesAreDNSNamesAndAtMost32PerDevice) {
  EXPECT_EQ(ValidHostnames({"printer.lan.", "", "bad name", std::string(64, 'a') + ".lan", "a..b",
                            std::string(254, 'a'), "ok"}),
            (std::vector<std::string>{"printer.lan", "ok"}));
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("h" + std::to_string(100 + i) + ".lan");
  TargetRecord record;
  record.target_id = "t1";
  ObserveNeighbor(record, {MustParseAddr("192.168.1.20"), "aa:bb:cc:dd:ee:01", true}, true,
                  Attachment("eth0", "192.168.1.0/24", "192.168.1.10"), many,
                  base::Time::FromUnix(1714557600, 0));
  const DeviceRecord& d = *record.devices.begin()->second;
  ASSERT_EQ(d.hostnames.size(), kMaxHostnames);
  EXPECT_EQ(d.hostnames.front(), "h100.lan");
  EXPECT_EQ(d.hostnames.back(), "h131.lan");
}

TEST(InventoryRecords, EndpointsOfOfflineDevicesAreTheirOwnPortsAndWindowsResume) {
  ScanCandidate candidate;
  candidate.target_id = "t1";
  candidate.destination = {.type = "net", .id = "n1"};
  candidate.attachments =
      std::vector<ScanAttachment>{Attachment("eth0", "10.0.0.0/24", "10.0.0.1")};
  candidate.ports = {22, 443};
  TargetRecord record;
  record.target_id = "t1";
  auto add = [&](std::string address, bool online, std::vector<std::uint16_t> ports) {
    DeviceRecord d;
    d.id = DeviceID("t1", address);
    d.address = address;
    d.online = online;
    for (std::uint16_t port : ports) {
      inv::Service s;
      s.protocol = "tcp";
      s.port = port;
      s.state = "open";
      d.services[ServiceKey("tcp", port)] = s;
    }
    record.devices[d.id] = d;
  };
  add("10.0.0.7", true, {});
  add("10.0.0.5", false, {22, 80});
  const std::vector<ScanEndpoint> endpoints = ServiceEndpoints(record, candidate);
  std::vector<std::string> texts;
  for (const ScanEndpoint& e : endpoints) texts.push_back(EndpointText(e));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5:22", "10.0.0.7:22", "10.0.0.7:443"}));
  const std::vector<ScanEndpoint> window = RotateEndpointsAfter(endpoints, "10.0.0.5:22", 2);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(EndpointText(window[0]), "10.0.0.7:22");
  EXPECT_EQ(EndpointText(window[1]), "10.0.0.7:443");
  EXPECT_EQ(EndpointText(RotateEndpointsAfter(endpoints, "10.0.0.7:443", 1)[0]), "10.0.0.5:22");
}

}  // namespace
}  // namespace cv::component::networkinventory
