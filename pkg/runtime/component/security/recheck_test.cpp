#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/runtime/component/security/security_testing.h"

namespace cv::component::security {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class SecurityRecheckTest : public testing::SecurityTest {
 protected:
  // One policy that starts at the given time, one without a window.
  msg::ManifestRequest StartingAt(base::Time from) {
    base::Json manifest = base::Json::parse(R"({"id": "m",
      "nodes": [{"id": "node-component", "name": "Self", "address": "100.64.0.1", "isSelf": true},
                {"id": "n2", "name": "Two", "address": "100.64.0.2"}],
      "policies": [{"id": "always", "src": {"type": "node", "id": "n2"},
                    "dst": {"type": "node", "id": "node-component"}},
                   {"id": "timed", "src": {"type": "node", "id": "node-component"},
                    "dst": {"type": "node", "id": "n2"}}]})");
    manifest["policies"][1]["validFromDate"] = base::FormatRFC3339Nano(from);
    return Sealed(manifest.dump());
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    base::Result<runshared::SecurityPoliciesSnapshot> policies = security_->GetSecurityPolicies();
    for (const runshared::SecurityPolicy& p :
         policies->policies.value_or(std::vector<runshared::SecurityPolicy>{})) {
      out.push_back(p.id + " " + p.status);
    }
    return out;
  }
  std::uint64_t Generation() { return security_->GetManifestSnapshot().generation; }
  base::Time Now() { return clock_->clock.Now(); }
};

const std::vector<std::string> kTimedInactive = {"always active", "timed inactive"};
const std::vector<std::string> kTimedActive = {"always active", "timed active"};

TEST_F(SecurityRecheckTest, FiresAtTheBoundaryHoweverLongTheImportTook) {
  struct Case {
    const char* name;
    base::Duration import_takes;
    base::Duration fires_after;  // from the start of the acceptance
  };
  const Case cases[] = {
      {"quick import", seconds(0), seconds(10)},
      {"an import of 5 s", seconds(5), seconds(10)},
      {"an import that outlasts the boundary: at once", seconds(15), seconds(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    std::filesystem::remove(FilePath());
    Start();
    ASSERT_FALSE(security_->SetupAsync());
    const base::Time start = Now();
    const msg::ManifestRequest manifest = StartingAt(start.Add(seconds(10)));
    (void)lines_.Take();
    clock_->SlowDown(c.import_takes);
    Update({std::nullopt, manifest});
    ASSERT_EQ(Now(), start.Add(c.import_takes));
    EXPECT_EQ(Generation(), 1u);
    EXPECT_EQ(Statuses(), kTimedInactive);
    EXPECT_EQ(clock_->clock.PendingTimers(), 1);
    EXPECT_TRUE(clock_->clock.HasTimerAt(start.Add(c.fires_after)));
    const base::Duration left = c.fires_after - c.import_takes;
    if (left > base::Duration::zero()) {
      clock_->clock.Advance(left - std::chrono::milliseconds(1));
      Flush();
      EXPECT_EQ(Generation(), 1u);
    }
    clock_->clock.Advance(left > base::Duration::zero() ? std::chrono::milliseconds(1)
                                                        : base::Duration::zero());
    Flush();
    EXPECT_EQ(Generation(), 2u);
    EXPECT_EQ(Statuses(), kTimedActive);
    // Started for good, but still time-bounded: looked at again every minute.
    EXPECT_TRUE(clock_->clock.HasTimerAt(Now().Add(seconds(60))));
  }
}

TEST_F(SecurityRecheckTest, LogsTheNextUpdateAndArmsNothingWithoutWindows) {
  ASSERT_FALSE(security_->SetupAsync());
  // The manual clock starts at 2024-05-01 10:00:00 UTC.
  Update({std::nullopt, StartingAt(Now().Add(seconds(10)))});
  const std::vector<std::string> lines = SecurityLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "DEBUG | Next update of policies at 2024-05-01 10:00:10 +0000 UTC (checking in 10s)");
  Update({std::nullopt, Sealed(R"({"id": "plain",
      "nodes": [{"id": "n2", "name": "Two", "address": "100.64.0.2"}],
      "policies": [{"id": "p", "src": {"type": "node", "id": "n2"},
                    "dst": {"type": "node", "id": "n2"}}]})")});
  EXPECT_EQ(SecurityLines().back(), testing::kNoRecheck);
  EXPECT_EQ(clock_->clock.PendingTimers(), 0);
}

TEST_F(SecurityRecheckTest, FarBoundaryRechecksEveryMinuteAndPublishesNothingUnchanged) {
  ASSERT_FALSE(security_->SetupAsync());
  Update({std::nullopt, StartingAt(Now().Add(hours(2)))});
  const std::shared_ptr<const cv::security::Manifest> published =
      security_->GetManifestSnapshot().manifest;
  auto [id, events] = security_->SubscribeManifest(false);
  const std::size_t saves = [&] {
    std::size_t n = 0;
    while (notices_->TryRecv()) ++n;
    return n;
  }();
  EXPECT_GT(saves, 0u);
  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_TRUE(clock_->clock.HasTimerAt(Now().Add(seconds(60))));
    EXPECT_EQ(clock_->clock.Advance(seconds(60)), 1);
    Flush();
    EXPECT_EQ(Generation(), 1u);
    EXPECT_EQ(security_->GetManifestSnapshot().manifest, published);
    EXPECT_EQ(events->Size(), 0u);
    EXPECT_EQ(clock_->clock.PendingTimers(), 1);
  }
  // A recheck neither writes the file nor announces a state.
  EXPECT_EQ(notices_->TryRecv(), std::nullopt);
  security_->UnsubscribeManifest(id);
}

}  // namespace
}  // namespace cv::component::security
