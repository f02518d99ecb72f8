// A device name answered by the inventory mirror, among 4 views of 8,192 devices each, next to a
// node name answered by the record store (64 node records) as the baseline; the inventory answer
// should cost at most 3 times the record-store answer. A name under no inventory zone asks the
// mirror too before it goes on: that look should cost at most a tenth of the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/inventory_mirror.h"
#include "pkg/runtime/component/dns/record_store.h"
#include "pkg/runtime/runshared/services/network_inventory_service.h"

namespace {

namespace dns = cv::component::dns;
namespace dnsmsg = cv::dnsmsg;
namespace inv = cv::networkinventory;

constexpr int kViews = 4;
constexpr int kDevicesPerView = 8192;

dnsmsg::Message Query(const std::string& name) {
  dnsmsg::Message q;
  q.header.id = 0x4242;
  q.header.recursion_desired = true;
  q.question.push_back({name, dnsmsg::kDNSTypeA, dnsmsg::kClassIN});
  return q;
}

// Provider p's devices: 10.p.x.y named host<i>, with a MAC.
class Provider final : public cv::runshared::NetworkInventoryService {
 public:
  cv::base::Result<inv::LocalPage> ListLocalDevices(const cv::base::Context&,
                                                    const inv::LocalQuery&) override {
    return cv::base::Error::New("not served");
  }
  cv::base::Result<inv::Page> QueryDevices(const cv::base::Context&, const inv::Query& q) override {
    const int p = q.dst_serial.back() - '0';
    inv::Page page;
    page.target_id = q.target_id;
    page.src_node_id = q.dst_serial;
    page.dst_node_id = q.dst_serial;
    page.destination = {"net", "lan", "lan.example", {}};
    page.generation = 1;
    for (std::int64_t i = q.offset; i < std::min<std::int64_t>(q.offset + q.limit, kDevicesPerView);
         ++i) {
      inv::Device d;
      d.id = fmt::format("d{}", i);
      d.address = fmt::format("10.{}.{}.{}", p, i / 256, i % 256);
      d.mac = fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", p, i / 256, i % 256);
      d.hostnames = {fmt::format("host{}-{}", p, i)};
      d.state = "online";
      page.devices.push_back(std::move(d));
    }
    page.page = {q.offset, q.limit, kDevicesPerView, std::nullopt, false};
    const std::int64_t next = q.offset + static_cast<std::int64_t>(page.devices.size());
    if (next < kDevicesPerView) {
      page.page.has_more = true;
      page.page.next_offset = next;
    }
    return page;
  }
};

struct InventoryFixture {
  std::shared_ptr<dns::NetworkInventoryMirror> mirror = dns::NetworkInventoryMirror::New();
  dns::SourceResolverContext context;

  InventoryFixture() {
    cv::connectivity::ResolvedPolicySnapshot snap;
    snap.generation = 3;
    snap.local_node_id = "self";
    dns::NetworkZoneBinding binding{"lan", "lan.example", {}, {}, 3};
    for (int p = 0; p < kViews; ++p) {
      cv::connectivity::ResolvedPolicyRoute r;
      r.src_node_id = "self";
      r.dst_node_id = fmt::format("provider{}", p);
      r.src = {"node", "self"};
      r.dst = {"net", "lan"};
      r.destination_network_name = "lan.example";
      r.target_id = fmt::format("t{}", p);
      r.connectivity_class = "permanent";
      r.intent.permanent_route = true;
      r.policy_validity = "valid";
      r.operational_state = "ready";
      snap.routes.push_back(r);
      binding.views.push_back({r.dst_node_id, r.target_id});
      binding.permitted_prefixes.push_back(
          cv::base::MustParsePrefix(fmt::format("10.{}.0.0/16", p)));
    }
    context.source = {"node", "self"};
    context.network_zones = {binding};
    mirror->SetService(std::make_shared<Provider>());
    mirror->Reconcile(snap);
    for (;;) {
      int valid = 0;
      for (const auto& z : mirror->Snapshot()) {
        for (const auto& v : z.views) valid += v.valid && v.device_count == kDevicesPerView;
      }
      if (valid == kViews) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~InventoryFixture() { mirror->Close(); }
};

InventoryFixture& Inventory() {
  static InventoryFixture* fixture = new InventoryFixture();  // kept for the whole run
  return *fixture;
}

void BM_RecordStoreAnswer(benchmark::State& state) {
  std::shared_ptr<dns::DNSRecordStore> store = dns::NewDNSRecordStore();
  std::vector<dns::DNSRecord> records;
  for (int i = 0; i < 64; ++i) {
    records.push_back(
        {fmt::format("node{}.corva.example", i), "A", fmt::format("100.64.0.{}", i + 1)});
  }
  store->SetRecords(records);
  const dnsmsg::Message q = Query("node17.corva.example.");
  for (auto _ : state) benchmark::DoNotOptimize(store->Resolve(q, nullptr));
}
BENCHMARK(BM_RecordStoreAnswer);

void BM_InventoryAnswer(benchmark::State& state) {
  InventoryFixture& f = Inventory();
  const dnsmsg::Message q = Query("host2-5000.lan.example.");
  if (!f.mirror->Resolve(cv::base::Background(), q, nullptr, f.context).reply->answer.size()) {
    state.SkipWithError("not answered");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.mirror->Resolve(cv::base::Background(), q, nullptr, f.context));
  }
}
BENCHMARK(BM_InventoryAnswer);

void BM_NameUnderNoZone(benchmark::State& state) {
  InventoryFixture& f = Inventory();
  const dnsmsg::Message q = Query("www.example.com.");
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.mirror->Resolve(cv::base::Background(), q, nullptr, f.context));
  }
}
BENCHMARK(BM_NameUnderNoZone);

}  // namespace

BENCHMARK_MAIN();
