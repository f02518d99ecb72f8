// The scheduler and the scans on an executor that only the test thread runs, and on the manual
// clock: every step happens when the test polls, so due times, cancellations and the number of
// lookups at once are exact.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/runtime/component/networkinventory/component.h"
#include "pkg/runtime/component/networkinventory/networkinventory_testing.h"

namespace cv::component::networkinventory {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A scanner whose operations the test holds: a held operation waits until its context ends (a
// probe at most `probe_hold` on the clock). Touches of addresses not in `live` fail.
class HeldScanner final : public NetworkScanner {
 public:
  explicit HeldScanner(std::shared_ptr<base::ManualClock> clock) : clock_(std::move(clock)) {}

  std::set<std::string> live;
  bool hold_touch = false;
  bool hold_lookups = false;
  base::Duration probe_hold{};
  std::vector<std::pair<std::string, base::Time>> touched;  // address and time
  int cancelled_touches = 0;
  testing::Concurrency ptrs, mdns, probes;

  Task<base::Result<std::vector<platdiscovery::HostnameObservation>>> DiscoverMDNS(
      base::Context ctx, ScanAttachment, std::vector<base::Addr>) override {
    mdns.Enter();
    if (hold_lookups) co_await utils::AwaitDone(ctx);
    mdns.Leave();
    co_return std::vector<platdiscovery::HostnameObservation>{};
  }
  Task<std::vector<std::string>> LookupPTR(base::Context ctx, ScanAttachment, base::Addr,
                                           std::vector<platdiscovery::Resolver>) override {
    ptrs.Enter();
    if (hold_lookups) co_await utils::AwaitDone(ctx);
    ptrs.Leave();
    co_return std::vector<std::string>{};
  }
  Task<base::Result<std::vector<platdiscovery::Neighbor>>> Neighbors(base::Context,
                                                                     ScanAttachment) override {
    std::vector<platdiscovery::Neighbor> out;
    for (const std::string& address : live) {
      const base::Addr a = base::MustParseAddr(address);
      const std::array<std::uint8_t, 4> b = a.As4();
      out.push_back(
          {a, fmt::format("02:00:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3]), true});
    }
    co_return out;
  }
  Task<platdiscovery::TCPProbeResult> ProbeTCP(base::Context ctx, ScanAttachment, base::Addr,
                                               std::uint16_t) override {
    probes.Enter();
    (void)co_await utils::AsyncSleepOn(*clock_, ctx, probe_hold);
    probes.Leave();
    co_return platdiscovery::TCPProbeResult{"open", true};
  }
  bool Supported() const override { return true; }
  Task<base::Error> Touch(base::Context ctx, ScanAttachment, base::Addr address) override {
    touched.emplace_back(address.String(), clock_->Now());
    if (hold_touch) {
      co_await utils::AwaitDone(ctx);
      ++cancelled_touches;
      co_return ctx.Err();
    }
    co_return live.contains(address.String()) ? base::Error() : base::Error::New("no answer");
  }

 private:
  std::shared_ptr<base::ManualClock> clock_;
};

struct Lan {
  std::string target_id;
  std::string network_id;
  std::vector<std::string> interface_prefixes;  // "10.0.0.1/24": one interface each
};

class ScheduledScanTest : public testing::InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    if (IsSkipped()) return;
    cfg_.inventory_scan = system::InventoryScanScope(system::kInventoryScanAll);
    cfg_.inventory_scan_ports = {22};
  }

  void TearDown() override {
    // Stop waits for the scheduler, which ends on a thread of its own now.
    std::thread runner([this] { io_.run(); });
    if (component_) component_->StopAsync();
    InventoryTest::TearDown();
    component_.reset();
    // Stopped clock timers hold wakeups of the executor, which goes first: the clock drops them.
    clock_->Advance(base::Duration::zero());
    work_.reset();
    io_.stop();
    runner.join();
  }

  // The targets, each with its interfaces and routes to their networks.
  void SetLans(const std::vector<Lan>& lans) {
    connectivity::ResolvedPolicySnapshot p;
    p.local_node_id = "node-a";
    runshared::NetworkSnapshot n;
    std::vector<runshared::DiscoveredInterface> interfaces;
    for (const Lan& lan : lans) {
      connectivity::Target t;
      t.id = lan.target_id;
      t.label = lan.target_id;
      t.dst = {"net", lan.network_id};
      p.targets.push_back(t);
      connectivity::ResolvedPolicyRoute r;
      r.id = "r-" + lan.target_id;
      r.target_id = lan.target_id;
      r.dst = {"net", lan.network_id};
      r.src_node_id = "node-b";
      r.dst_node_id = "node-a";
      for (const std::string& address : lan.interface_prefixes) {
        r.dst_prefixes.push_back(base::MustParsePrefix(address).Masked());
        runshared::DiscoveredInterface eth;
        eth.name = "eth" + std::to_string(interfaces.size());
        eth.index = static_cast<std::int64_t>(interfaces.size()) + 2;
        eth.hardware_addr = fmt::format("aa:bb:cc:00:00:{:02x}", interfaces.size());
        eth.kind = "ethernet";
        eth.is_up = true;
        eth.addresses = {address};
        interfaces.push_back(eth);
      }
      r.traffic_selector.protocol = "tcp";
      r.connectivity_class = "permanent";
      r.policy_validity = "valid";
      r.operational_state = "ready";
      r.intent.permanent_route = true;
      p.routes.push_back(r);
    }
    n.discovered.interfaces = interfaces;
    networks_->Set(n);
    connectivity_->Set(p);
  }

  void Start(std::function<std::int64_t(std::int64_t)> random) {
    Dependencies deps;
    deps.scanner = scanner_;
    deps.io = &io_;
    deps.random = std::move(random);
    MakeInventory(std::move(deps));
    ASSERT_FALSE(component_->StartAsync());
    Settle();
  }

  // Runs every handler that is ready, until none is.
  void Settle() {
    while (io_.poll() > 0) {
    }
  }

  void Advance(base::Duration d) {
    clock_->Advance(d);
    Settle();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<HeldScanner> scanner_ = std::make_shared<HeldScanner>(clock_);
};

struct JitterCase {
  std::string name;
  bool highest;  // every draw gives its largest value, else 0
  base::Duration initial, host, service;
};

class JitterTest : public ScheduledScanTest, public ::testing::WithParamInterface<JitterCase> {};

TEST_P(JitterTest, DueTimesKeepWithinTheirJitter) {
  const JitterCase& c = GetParam();
  // Five addresses that never answer: each window ends at once, with nothing to probe.
  SetLans({{"t-lan", "n1", {"10.0.0.1/29"}}});
  std::vector<std::int64_t> ranges;
  Start([&](std::int64_t n) {
    ranges.push_back(n);
    return c.highest ? n : 0;
  });
  const base::Time start = clock_->Now();
  Advance(c.initial);
  const base::Time first = clock_->Now();
  ASSERT_EQ(scanner_->touched.size(), 5u);
  EXPECT_EQ(scanner_->touched.back().second, first);
  ASSERT_TRUE(Target("t-lan")->scan.last_service_scan_at);
  EXPECT_EQ(*Target("t-lan")->scan.last_service_scan_at, first);
  EXPECT_EQ(first.Sub(start), c.initial);
  // Draws over [0, 10 s] for the start, then [0, 2 × interval / 10] after each completion.
  EXPECT_EQ(ranges, (std::vector<std::int64_t>{
                        kInitialDelayMax.count(),
                        2 * (kHostInterval / 10).count(),
                        2 * (kServiceInterval / 10).count(),
                    }));

  // Passes come every 15 s; the windows come in the first pass at or after their due time.
  std::optional<base::Time> second_hosts, second_services;
  while (clock_->Now().Sub(first) < minutes(34)) {
    const std::size_t touches = scanner_->touched.size();
    Advance(kRecoveryInterval);
    if (!second_hosts && scanner_->touched.size() > touches) second_hosts = clock_->Now();
    if (!second_services && *Target("t-lan")->scan.last_service_scan_at != first) {
      second_services = clock_->Now();
    }
  }
  ASSERT_TRUE(second_hosts && second_services);
  EXPECT_EQ(second_hosts->Sub(first), c.host);
  EXPECT_EQ(second_services->Sub(first), c.service);
}

INSTANTIATE_TEST_SUITE_P(
    Draws, JitterTest,
    ::testing::Values(JitterCase{"Lowest", false, {}, minutes(4) + seconds(30), minutes(27)},
                      JitterCase{"Highest", true, seconds(10), minutes(5) + seconds(30),
                                 minutes(33)}),
    [](const ::testing::TestParamInfo<JitterCase>& info) { return info.param.name; });

TEST_F(ScheduledScanTest, AChangedCandidateCancelsItsScan) {
  SetLans({{"t-lan", "n1", {"10.0.0.1/29"}}});
  scanner_->hold_touch = true;
  Start([](std::int64_t) { return 0; });
  Advance(base::Duration::zero());
  ASSERT_EQ(scanner_->touched.size(), 1u);  // the first touch holds the scan
  EXPECT_EQ(scanner_->touched[0].first, "10.0.0.2");

  // The network narrows to 10.0.0.0/30, whose only other address is .2.
  SetLans({{"t-lan", "n1", {"10.0.0.1/30"}}});
  Settle();
  EXPECT_EQ(scanner_->cancelled_touches, 1);
  // The new scan starts at once, over the new network.
  ASSERT_EQ(scanner_->touched.size(), 2u);
  EXPECT_EQ(scanner_->touched[1].first, "10.0.0.2");
  EXPECT_EQ(scanner_->touched[1].second, scanner_->touched[0].second);
  const TargetRecord record = *Target("t-lan");
  EXPECT_TRUE(record.devices.empty());
  EXPECT_EQ(record.destination.prefixes, std::vector<std::string>{"10.0.0.0/30"});
}

TEST_F(ScheduledScanTest, TwoTargetsShareTheLookupAndProbeBounds) {
  // Two targets of three networks each, every address of each network live: 78 hosts, fewer
  // touches than the bucket's burst.
  SetLans({{"t-a", "n1", {"10.0.0.1/28", "10.0.1.1/28", "10.0.2.1/28"}},
           {"t-b", "n2", {"10.1.0.1/28", "10.1.1.1/28", "10.1.2.1/28"}}});
  for (const std::string net : {"10.0.0.", "10.0.1.", "10.0.2.", "10.1.0.", "10.1.1.", "10.1.2."}) {
    for (int host = 2; host <= 14; ++host) scanner_->live.insert(net + std::to_string(host));
  }
  scanner_->hold_lookups = true;
  scanner_->probe_hold = seconds(1);
  Start([](std::int64_t) { return 0; });
  Advance(base::Duration::zero());
  Advance(milliseconds(50));  // the neighbour tables are read after the settle wait
  // Each window would run 16 PTR workers and 3 mDNS batches.
  EXPECT_EQ(scanner_->ptrs.now, 16);
  EXPECT_EQ(scanner_->mdns.now, 4);
  Advance(seconds(5));  // the naming budget ends
  EXPECT_EQ(scanner_->ptrs.now, 0);
  EXPECT_EQ(scanner_->mdns.now, 0);
  EXPECT_EQ(scanner_->probes.now, 32);
  for (int second = 0; second < 10; ++second) Advance(seconds(1));
  EXPECT_EQ(scanner_->ptrs.Max(), 16);
  EXPECT_EQ(scanner_->mdns.Max(), 4);
  EXPECT_EQ(scanner_->probes.Max(), 32);
  EXPECT_EQ(scanner_->probes.Total(), 78);
  for (const std::string id : {"t-a", "t-b"}) {
    SCOPED_TRACE(id);
    const TargetRecord record = *Target(id);
    EXPECT_TRUE(record.service_coverage_complete);
    EXPECT_EQ(record.devices.size(), 39u);
  }
}

}  // namespace
}  // namespace cv::component::networkinventory
