#include "pkg/relay/region_selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/config.h"
#include "logging/test_capture.h"

namespace cv::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Region MakeRegion(const std::string& id, const std::string& host = "") {
  Region r;
  r.id = id;
  r.name = id;
  Zone z;
  z.id = id + "-z";
  z.region_id = id;
  z.servers.push_back(Server{host.empty() ? id + ".relay.test" : host, "", "", id, z.id});
  r.zones.push_back(z);
  return r;
}

Measurement Ok(double latency, std::uint64_t count = 0) {
  return Measurement{true, latency, count, ""};
}
Measurement Failed() { return Measurement{false, 0, 0, "down"}; }

// A selector whose probe answers from `next` (regions without an entry fail) on a manual clock,
// logging at debug level into a capture.
class SelectionFixture {
 public:
  SelectionFixture() {
    capture_.Init({logging::WithLevel(logging::kDebugLevel)});
    RegionSelectorConfig config;
    config.log = logging::NewLogger("Relay");
    config.identity.serial = "node-1";
    config.identity.user_agent = "agent/1";
    config.thresholds = Thresholds{}.WithDefaults();
    config.probe_timeout = seconds(20);
    config.clock = clock_;
    config.probe_regions = [this](const base::Context& ctx, const std::string& serial,
                                  const std::shared_ptr<const cryptography::TLSCertificate>&,
                                  const std::string& user_agent, const Regions& regions) {
      ++probes_;
      probe_serial_ = serial;
      probe_user_agent_ = user_agent;
      probe_ctx_done_ = ctx.Done();
      std::vector<RegionMeasurement> out;
      for (const Region& r : regions) {
        RegionMeasurement m;
        static_cast<Measurement&>(m) = next_.count(r.id) ? next_[r.id] : Failed();
        m.region_id = r.id;
        out.push_back(m);
      }
      return out;
    };
    selector_.emplace(std::move(config));
  }

  // One selection after `advance` on the clock; the log lines it wrote.
  std::string Select(const Regions& regions, std::map<std::string, Measurement> next,
                     base::Duration advance = seconds(0)) {
    clock_->Advance(advance);
    next_ = std::move(next);
    const std::size_t before = capture_.Console().size();
    selected_ = selector_->SelectHomeRegion(regions);
    return capture_.Console().substr(before);
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::optional<DefaultRegionSelector> selector_;
  std::map<std::string, Measurement> next_;
  Region selected_;
  int probes_ = 0;
  std::string probe_serial_;
  std::string probe_user_agent_;
  bool probe_ctx_done_ = true;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RegionSelectionTest, HomeRegionFollowsTheEdgeCases) {
  const Regions ab = {MakeRegion("a"), MakeRegion("b")};
  struct Row {
    std::string name;
    // First selection (initial choice), then the second; the expected home and log text of each.
    std::map<std::string, Measurement> first;
    std::string first_home;
    std::map<std::string, Measurement> second;
    std::string second_home;
    std::string second_log;
  };
  // No time passes between the two selections, so averages stay the samples exactly.
  const std::vector<Row> rows = {
      {"initial picks the faster", {{"a", Ok(0.030)}, {"b", Ok(0.020)}}, "b", {}, "", ""},
      {"18.5 against 20 kept",
       {{"a", Ok(0.020)}},
       "a",
       {{"a", Ok(0.020)}, {"b", Ok(0.0185)}},
       "a",
       "Keeping relay region \"a\""},
      {"18 against 20 switched",
       {{"a", Ok(0.020)}},
       "a",
       {{"a", Ok(0.020)}, {"b", Ok(0.018)}},
       "b",
       "Switching relay region from \"a\" to \"b\"\n"},
      {"95 against 100 switched",
       {{"a", Ok(0.100)}},
       "a",
       {{"a", Ok(0.100)}, {"b", Ok(0.095)}},
       "b",
       "Switching relay region from \"a\" to \"b\"\n"},
      {"96 against 100 kept",
       {{"a", Ok(0.100)}},
       "a",
       {{"a", Ok(0.100)}, {"b", Ok(0.096)}},
       "a",
       "Keeping relay region \"a\""},
      {"unreachable home left for a slower region",
       {{"a", Ok(0.010)}, {"b", Ok(0.050)}},
       "a",
       {{"b", Ok(0.050)}},
       "b",
       "Switching relay region from \"a\" to \"b\" because the previous region is unreachable"},
      {"all unreachable keeps the listed home",
       {{"a", Ok(0.010)}},
       "a",
       {},
       "a",
       "Keeping selected relay region \"a\" despite all regions being unreachable"},
      {"equal latency: fewer connections first",
       {{"a", Ok(0.020)}, {"b", Ok(0.020)}},
       "a",  // new regions have no counts yet: the ID decides
       {{"a", Ok(0.020, 5)}, {"b", Ok(0.020, 3)}},
       "a",  // b ranks first but is not faster: the home stays
       "Keeping relay region \"a\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SelectionFixture f;
    const std::string first_log = f.Select(ab, row.first);
    EXPECT_EQ(f.selected_.id, row.first_home);
    if (row.second_home.empty()) {
      EXPECT_TRUE(Contains(first_log, "Selecting initial relay region \"" + row.first_home + "\""))
          << first_log;
      continue;
    }
    const std::string second_log = f.Select(ab, row.second);
    EXPECT_EQ(f.selected_.id, row.second_home);
    EXPECT_TRUE(Contains(second_log, row.second_log)) << second_log;
    EXPECT_EQ(f.probes_, 2);
  }
}

TEST(RegionSelectionTest, TopologyChangesClearOrMoveTheHome) {
  SelectionFixture f;
  f.Select({MakeRegion("a"), MakeRegion("b")}, {{"a", Ok(0.010)}, {"b", Ok(0.020)}});
  ASSERT_EQ(f.selected_.id, "a");

  // The kept home is the topology's current version of it.
  std::string log = f.Select({MakeRegion("a", "new.relay.test"), MakeRegion("b")},
                             {{"a", Ok(0.010)}, {"b", Ok(0.020)}});
  EXPECT_TRUE(Contains(log, "Keeping relay region \"a\"")) << log;
  EXPECT_EQ(f.selected_.Servers().at(0).hostname, "new.relay.test");

  log = f.Select({MakeRegion("b"), MakeRegion("c")}, {{"b", Ok(0.020)}, {"c", Ok(0.030)}});
  EXPECT_TRUE(Contains(log,
                       "Switching relay region from \"a\" to \"b\" because the previous region is "
                       "no longer in topology"))
      << log;
  // The removed region's statistics are gone.
  EXPECT_EQ(f.selector_->region_stats_index().ByRegionID().count("a"), 0u);
  ASSERT_EQ(f.selector_->region_stats_index().Ranked().size(), 2u);
  EXPECT_EQ(f.selector_->region_stats_index().Ranked()[0].region_id, "b");
  EXPECT_EQ(f.selector_->region_stats_index().Ranked()[1].region_id, "c");

  // All unreachable and the home no longer listed: cleared.
  log = f.Select({MakeRegion("c")}, {});
  EXPECT_TRUE(Contains(log, "Clearing selected relay region because no reachable region was found"))
      << log;
  EXPECT_FALSE(f.selected_.IsValid());

  // No regions: no probe, statistics unchanged, home forgotten.
  f.Select({MakeRegion("c")}, {{"c", Ok(0.030)}});
  ASSERT_EQ(f.selected_.id, "c");
  const int probes = f.probes_;
  log = f.Select({}, {});
  EXPECT_TRUE(Contains(log, "Relay region probe skipped: topology has no regions")) << log;
  EXPECT_EQ(f.probes_, probes);
  EXPECT_FALSE(f.selected_.IsValid());
  EXPECT_EQ(f.selector_->region_stats_index().Ranked().size(), 1u);
  log = f.Select({MakeRegion("c")}, {{"c", Ok(0.030)}});
  EXPECT_TRUE(Contains(log, "Selecting initial relay region \"c\"")) << log;

  // ClearHomeRegion: the next selection chooses afresh.
  f.selector_->ClearHomeRegion();
  log = f.Select({MakeRegion("c")}, {{"c", Ok(0.030)}});
  EXPECT_TRUE(Contains(log, "Selecting initial relay region \"c\"")) << log;
}

TEST(RegionSelectionTest, ProbeRunGetsTheIdentityAndADerivedContext) {
  SelectionFixture f;
  f.Select({MakeRegion("a")}, {{"a", Ok(0.010)}});
  EXPECT_EQ(f.probe_serial_, "node-1");
  EXPECT_EQ(f.probe_user_agent_, "agent/1");
  EXPECT_FALSE(f.probe_ctx_done_);

  // A run whose parent context has ended starts ended.
  auto [parent, cancel] = base::WithCancel(base::Background());
  RegionSelectorConfig config;
  config.probe_timeout = seconds(20);
  config.context = parent;
  std::string err;
  config.probe_regions = [&](const base::Context& ctx, const std::string&,
                             const std::shared_ptr<const cryptography::TLSCertificate>&,
                             const std::string&, const Regions&) {
    err = ctx.Done() ? ctx.Err().Message() : "";
    return std::vector<RegionMeasurement>{};
  };
  DefaultRegionSelector selector(std::move(config));
  cancel();
  EXPECT_FALSE(selector.SelectHomeRegion({MakeRegion("a")}).IsValid());
  EXPECT_EQ(err, "context canceled");
}

TEST(RegionSelectionTest, MeasurementsLogInRegionOrderAndStatisticsBestFirst) {
  SelectionFixture f;
  const std::string log =
      f.Select({MakeRegion("a"), MakeRegion("b")}, {{"a", Ok(0.030)}, {"b", Ok(0.020)}});
  const auto measured = log.find("Actual relay region measurements:");
  const auto a_measured = log.find("  a: reachable, latency 30ms");
  const auto b_measured = log.find("  b: reachable, latency 20ms");
  const auto stats = log.find("Updated relay region statistics:");
  const auto b_stats = log.find("  b: reachable for 0s, latency 20ms/20ms/20ms, connections 0/0/0");
  const auto a_stats = log.find("  a: reachable for 0s, latency 30ms/30ms/30ms, connections 0/0/0");
  ASSERT_NE(a_stats, std::string::npos) << log;
  EXPECT_LT(measured, a_measured);
  EXPECT_LT(a_measured, b_measured);
  EXPECT_LT(b_measured, stats);
  EXPECT_LT(stats, b_stats);
  EXPECT_LT(b_stats, a_stats);
}

}  // namespace
}  // namespace cv::relay
