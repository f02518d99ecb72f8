#include "desktop/internal/tray/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/manual_clock.h"
#include "desktop/internal/tray/fake_agent_testing.h"
#include "desktop/internal/tray/recording_platform.h"

namespace cv::tray {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeAgent;
using Items = std::vector<RecordingPlatform::ItemState>;
using View = RecordingPlatform::View;

profshared::ProfileBrief Brief(std::string id, std::string name, bool active, bool up,
                               std::string status) {
  profshared::ProfileBrief p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.is_registered = true;
  p.is_active = active;
  p.is_up = up;
  p.status = std::move(status);
  return p;
}

const RecordingPlatform::ItemState* Titled(const Items& items, const std::string& title) {
  for (const auto& s : items) {
    if (!s.removed && s.title == title) return &s;
  }
  return nullptr;
}
bool Shown(const Items& items, const std::string& title) {
  const auto* s = Titled(items, title);
  return s != nullptr && !s->hidden;
}
bool Logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// A count that a test can wait for.
class Counter {
 public:
  void operator++() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  void StartTray(bool agent_up = true) {
    provider_ = std::make_shared<agent::ClientProvider>(
        agent::kRetryInterval,
        [this, agent_up]() -> base::Result<std::shared_ptr<agent::AgentClient>> {
          ++factory_calls_;
          if (!agent_up) {
            return base::Error::New("cannot connect; is 'corvad' running and reachable at x?");
          }
          return std::shared_ptr<agent::AgentClient>(agent_);
        },
        clock_);
    theme_values_ = base::MakeChan<bool>(4);
    theme_errors_ = base::MakeChan<base::Error>(4);
    Deps deps{platform_, clock_, [this](const base::Context&) -> base::Result<ThemeWatch> {
                return ThemeWatch{theme_values_, theme_errors_};
              }};
    auto m = Manager::Start(
        base::Background(), [this] { ++shows_; }, [this] { ++quits_; }, provider_, "", deps);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = *m;
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
  }
  void WaitFor(const std::function<bool(const View&)>& pred) { platform_->WaitUntil(pred); }
  // Slot i's item (the profile rows follow the eight rows before them).
  int SlotId(int i) const { return 7 + i; }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  std::shared_ptr<RecordingPlatform> platform_ = std::make_shared<RecordingPlatform>();
  std::shared_ptr<agent::ClientProvider> provider_;
  base::ChanPtr<bool> theme_values_;
  base::ChanPtr<base::Error> theme_errors_;
  std::shared_ptr<Manager> manager_;
  std::atomic<int> factory_calls_ = 0;
  Counter shows_, quits_;
};

TEST_F(TrayTest, BuildsTheInitialMenu) {
  StartTray(false);
  std::vector<std::string> log = platform_->TakeLog();
  const std::vector<std::string> want = {"icon tray-unknown-dark",
                                         "tooltip Corvanet",
                                         "1 Add Status: Unknown",
                                         "1 Disable",
                                         "2 Add Next: Waiting for Corvanet to start...",
                                         "2 Disable",
                                         "3 Add Active: -",
                                         "3 Disable",
                                         "3 Hide",
                                         "4 Add Throughput: -",
                                         "4 Disable",
                                         "5 Add Deactivate",
                                         "5 Hide",
                                         "separator",
                                         "6 Add Corvas:",
                                         "6 Disable"};
  ASSERT_GE(log.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + want.size()), want);
  Items items = platform_->Items();
  EXPECT_EQ(items[0].tooltip, "Current application status");
  EXPECT_EQ(items[2].tooltip, "Duration since the connection to the corva was activated");
  EXPECT_EQ(items[6].title, "Corva 1");
  EXPECT_EQ(items[15].title, "Corva 10");
  EXPECT_EQ(items[16].title, "Select Nodes");
  EXPECT_EQ(items[17].title, "Selectable Nodes:");
  EXPECT_EQ(items[17].parent, 17);
  EXPECT_EQ(items[18].title, "Manage...");
  EXPECT_EQ(items[19].title, "Quit");
  EXPECT_EQ(items[19].tooltip, "Exit Corvanet Desktop");
}

TEST_F(TrayTest, AnUnreachableAgentShowsTheErrorState) {
  StartTray(false);
  WaitFor([](const View& v) {
    return Shown(v.items, "Error: Corvanet service is not running") &&
           Shown(v.items, "Next: Restart your computer") &&
           Logged(v.log, "17 SetTitle Select Nodes");
  });
  EXPECT_EQ(platform_->Tooltip(), "Error: Corvanet service is not running");
  Items items = platform_->Items();
  for (int i = 0; i < kProfileSlots; ++i) EXPECT_TRUE(items[SlotId(i) - 1].hidden);
  EXPECT_TRUE(items[2].hidden);  // active time
  EXPECT_TRUE(items[3].hidden);  // throughput
  EXPECT_TRUE(items[4].hidden);  // deactivate
  // The error state blinks between the problem icon and the emblem.
  const std::string first = platform_->IconName();
  clock_->Advance(milliseconds(500));
  WaitFor([&](const View& v) { return v.icon != first; });
  EXPECT_TRUE(platform_->IconName() == "tray-problem-dark" || first == "tray-problem-dark");
}

TEST_F(TrayTest, ShowsStatusThroughputAndTheFirstTenProfilesInNameOrder) {
  {
    std::lock_guard lock(agent_->mu);
    agent_->info = {"Up", "up", ""};
    agent_->stats.throughput.total_bps = 1500;
    for (int i = 12; i >= 1; --i) {
      const std::string id = "p" + std::to_string(i);
      agent_->profiles.push_back(
          Brief(id, fmt::format("corva {:02d}", i), i == 2, i == 2, i == 2 ? "Up" : "Down"));
      profshared::Profile full;
      full.id = id;
      full.registration.is_registered = true;
      agent_->full[id] = full;
    }
  }
  StartTray();
  // Every pass of this test ends by resetting the empty nodes submenu to its title.
  WaitFor([](const View& v) {
    return Shown(v.items, "Status: Up") && Shown(v.items, "Throughput: 1 Kbps") &&
           Shown(v.items, "corva 10") && Shown(v.items, "Deactivate") &&
           Logged(v.log, "17 SetTitle Select Nodes");
  });
  Items items = platform_->Items();
  for (int i = 0; i < kProfileSlots; ++i) {
    SCOPED_TRACE(i);
    const auto& slot = items[SlotId(i) - 1];
    EXPECT_EQ(slot.title, fmt::format("corva {:02d}", i + 1));
    EXPECT_FALSE(slot.hidden);
    EXPECT_EQ(slot.checked, i == 1);
    EXPECT_EQ(slot.tooltip, i == 1 ? "Click to deactivate" : "Click to activate");
  }
  EXPECT_EQ(Titled(items, "corva 11"), nullptr);
  EXPECT_TRUE(items[1].hidden);  // Up has no recommendation
  EXPECT_FALSE(items[2].hidden);
  EXPECT_EQ(items[2].title, "Active: -");
  EXPECT_EQ(platform_->IconName(), "tray-active-dark");
  EXPECT_EQ(manager_->ProfileIDsByMenuIndex()[2], "p3");

  // A pass that finds nothing changed sets only what every pass sets.
  platform_->TakeLog();
  clock_->Advance(seconds(1));
  WaitFor([](const View& v) { return Logged(v.log, "17 SetTitle Select Nodes"); });
  for (const std::string& line : platform_->TakeLog()) {
    // The active time and the visibility of the rows are set on every pass, and the empty
    // nodes submenu and its heading are hidden again.
    EXPECT_TRUE(line == "3 SetTitle Active: -" || line == "2 Hide" || line == "3 Show" ||
                line == "4 Show" || line == "5 Show" || line == "17 SetTitle Select Nodes" ||
                line == "17 Hide" || line == "18 Hide")
        << line;
  }

  // A click acts on the profile the last pass put in the slot, after the list changed.
  agent_->WaitForStream(1)->Write("event: profile.created\ndata: " +
                                  base::Json(Brief("p0", "corva 00", false, false, "Down")).dump() +
                                  "\n\n");
  WaitFor([](const View& v) {
    return Shown(v.items, "corva 00") && Logged(v.log, "17 SetTitle Select Nodes");
  });
  platform_->Click(SlotId(3));
  agent_->WaitForCall("ActivateProfile p3");
  EXPECT_TRUE(Logged(agent_->Calls(), "GetProfile p3"));

  // Deactivate: the used profile goes down and the caches are fetched again.
  {
    std::lock_guard lock(agent_->mu);
    agent_->profiles[10].is_in_use = true;  // p2
  }
  platform_->Click(5);
  agent_->WaitForCall("DeactivateProfile p2");
}

TEST_F(TrayTest, ReadsTheEventStream) {
  {
    std::lock_guard lock(agent_->mu);
    agent_->profiles = {Brief("a", "alpha", false, false, "Down")};
  }
  StartTray();
  std::shared_ptr<testing::FakeStream> stream = agent_->WaitForStream(1);
  WaitFor([](const View& v) { return Shown(v.items, "alpha"); });
  const std::string beta = base::Json(Brief("b", "beta", false, false, "Down")).dump();
  const std::string zed = base::Json(Brief("z", "zed", false, false, "Down")).dump();
  // Dropped: data without a name, a name without data, an unknown event, a bad payload.
  stream->Write("data: " + zed + "\n\n");
  stream->Write("event: profile.created\n\n");
  stream->Write("event: something.else\ndata: " + zed + "\n\n");
  stream->Write("event: profile.created\ndata: {\"id\": 3}\n\n");
  // Read: CRLF lines, a comment, other fields, data split over two lines.
  stream->Write(": keep-alive\r\nid: 7\r\nretry: 10\r\nevent: profile.created\r\ndata: " + beta +
                "\r\n\r\n");
  const std::string split = base::Json(Brief("c", "gamma", false, false, "Down")).dump();
  stream->Write("event: profile.updated\ndata: " + split.substr(0, 10) +
                "\ndata: " + split.substr(10) + "\n\n");
  stream->Write("event: profile.deleted\ndata: {\"id\":\"unknown\",\"name\":\"x\"}\n\n");
  stream->Write("event: agent.info.updated\ndata: {\"status\":\"Unregistered\"}\n\n");
  WaitFor([](const View& v) {
    return Shown(v.items, "beta") && Shown(v.items, "gamma") &&
           Shown(v.items, "Status: Unregistered");
  });
  Items items = platform_->Items();
  EXPECT_EQ(items[SlotId(0) - 1].title, "alpha");
  EXPECT_EQ(items[SlotId(1) - 1].title, "beta");
  EXPECT_EQ(items[SlotId(2) - 1].title, "gamma");
  EXPECT_TRUE(items[SlotId(3) - 1].hidden);
  EXPECT_EQ(Titled(items, "zed"), nullptr);

  // The end of the body keeps the client: the task waits a retry interval and reconnects.
  stream->End();
  clock_->WaitForTimers(1);
  clock_->Advance(seconds(3));
  agent_->WaitForStream(2);
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_FALSE(Logged(agent_->Calls(), "Close"));
}

TEST_F(TrayTest, BlinksWhileActivatingAndFollowsTheTheme) {
  {
    std::lock_guard lock(agent_->mu);
    agent_->info = {"Activating", "", ""};
  }
  StartTray();
  std::shared_ptr<testing::FakeStream> stream = agent_->WaitForStream(1);
  WaitFor([](const View& v) { return Shown(v.items, "Status: Activating..."); });
  EXPECT_EQ(platform_->IconName(), "tray-unknown-dark");
  for (const char* want : {"tray-active-dark", "tray-unknown-dark", "tray-active-dark"}) {
    clock_->Advance(milliseconds(500));
    WaitFor([&](const View& v) { return v.icon == want; });
  }
  // A theme change keeps the phase and swaps the set.
  theme_values_->Send(false);
  WaitFor([](const View& v) { return v.icon == "tray-active-light"; });
  stream->Write("event: agent.info.updated\ndata: {\"status\":\"Up\"}\n\n");
  WaitFor([](const View& v) {
    return Shown(v.items, "Status: Up") && Logged(v.log, "17 SetTitle Select Nodes");
  });
  EXPECT_EQ(platform_->IconName(), "tray-active-light");
  platform_->TakeLog();
  clock_->Advance(milliseconds(500));
  clock_->Advance(milliseconds(500));
  WaitFor([](const View& v) {
    return Logged(v.log, "17 SetTitle Select Nodes");
  });  // the pass of that second
  for (const std::string& line : platform_->TakeLog())
    EXPECT_FALSE(line.starts_with("icon")) << line;
}

TEST_F(TrayTest, ProfileClicksToggleOrShowTheWindow) {
  {
    std::lock_guard lock(agent_->mu);
    for (std::string id : {"a", "b", "c"}) {
      agent_->profiles.push_back(Brief(id, "n" + id, false, false, "Down"));
      agent_->profiles.back().is_registered = id != "b";
      profshared::Profile p;
      p.id = id;
      p.registration.is_registered = id != "b";
      agent_->full[id] = p;
    }
  }
  StartTray();
  WaitFor([](const View& v) { return Shown(v.items, "nc"); });
  EXPECT_EQ(platform_->Item(SlotId(1)).tooltip,
            "Not registered yet. Open Manage to complete setup");
  platform_->Click(SlotId(2));
  agent_->WaitForCall("ActivateProfile c");
  platform_->Click(SlotId(0));
  agent_->WaitForCall("ActivateProfile a");
  platform_->Click(SlotId(1));  // not registered: shows the window
  agent_->WaitForCall("GetProfile b");
  std::vector<std::string> order;
  for (const std::string& call : agent_->Calls()) {
    if (call.starts_with("GetProfile ") || call.starts_with("ActivateProfile ")) {
      order.push_back(call);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"GetProfile c", "ActivateProfile c", "GetProfile a",
                                             "ActivateProfile a", "GetProfile b"}));
  shows_.WaitFor(1);
  EXPECT_TRUE(manager_->WindowVisible());
  manager_->NotifyWindowHidden();
  platform_->LeftClick();
  EXPECT_EQ(shows_.Get(), 2);
  EXPECT_TRUE(manager_->WindowVisible());

  platform_->Click(20);  // Quit
  agent_->WaitForCall("RunUserShutdownLifecycle");
  quits_.WaitFor(1);
}

runshared::Node Selectable(std::string serial, std::string name, bool selected) {
  runshared::Node n;
  n.serial = std::move(serial);
  n.name = std::move(name);
  n.node_status = "online";
  runshared::NodeConnectivity c;
  c.summary.is_selected = selected;
  c.summary.can_select = true;
  runshared::NodeConnectivityTargetRef ref;
  ref.id = "t-" + n.serial;
  ref.can_select = true;
  c.target_refs.push_back(ref);
  n.connectivity = c;
  return n;
}

TEST_F(TrayTest, TheNodesSubmenuFollowsTheActiveProfile) {
  runshared::Node self = Selectable("s0", "me", true);
  self.is_self = true;
  {
    std::lock_guard lock(agent_->mu);
    agent_->info = {"Up", "", ""};
    agent_->profiles = {Brief("p1", "one", true, true, "Up"),
                        Brief("p2", "two", false, false, "Down")};
    agent_->nodes = {self, Selectable("s2", "beta", false), Selectable("s1", "alpha", true)};
  }
  StartTray();
  WaitFor([](const View& v) {
    return Shown(v.items, "Selected Node: alpha") && Shown(v.items, "beta");
  });
  Items items = platform_->Items();
  const auto* alpha = Titled(items, "alpha");
  const auto* beta = Titled(items, "beta");
  ASSERT_TRUE(alpha && beta);
  EXPECT_LT(alpha->id, beta->id);  // created in title order
  EXPECT_TRUE(alpha->checkbox && alpha->checked);
  EXPECT_EQ(alpha->parent, 17);
  EXPECT_EQ(alpha->tooltip, "Status: Online. Click to deselect");
  EXPECT_EQ(beta->tooltip, "Status: Online. Click to select");
  EXPECT_EQ(Titled(items, "me"), nullptr);

  // A click selects the node's selectable targets.
  platform_->Click(beta->id);
  agent_->WaitForCall("Replace p1 s2 [,t-s2]");
  WaitFor([](const View& v) { return Shown(v.items, "Selected Nodes: 2"); });

  // A removal event drops the node's item.
  testing::FakeAgent::Subscription sub = agent_->WaitForSubscription(1);
  sub.events->Send(events::Event{
      "nodes.removed",
      "",
      {},
      std::make_shared<runtime::NodesPayload>(runshared::Nodes{Selectable("s1", "alpha", true)})});
  WaitFor([](const View& v) { return Titled(v.items, "alpha") == nullptr; });

  // Another active profile: the old stream stops first, and its late end spares the new one.
  {
    std::lock_guard lock(agent_->mu);
    agent_->profiles[0].is_active = false;
    agent_->profiles[0].is_up = false;
    agent_->profiles[1].is_active = true;
    agent_->profiles[1].is_up = true;
    agent_->nodes = {Selectable("s7", "gamma", false)};
  }
  for (const auto& p : agent_->profiles) {
    agent_->WaitForStream(1)->Write("event: profile.updated\ndata: " + base::Json(p).dump() +
                                    "\n\n");
  }
  WaitFor([](const View& v) { return Shown(v.items, "gamma") && Logged(v.log, "17 Show"); });
  testing::FakeAgent::Subscription second = agent_->WaitForSubscription(2);
  EXPECT_EQ(second.profile_id, "p2");
  EXPECT_TRUE(*sub.cancelled);
  EXPECT_EQ(Titled(platform_->Items(), "beta"), nullptr);
  platform_->TakeLog();
  clock_->Advance(seconds(1));
  WaitFor([](const View& v) { return Logged(v.log, "17 Show"); });  // a whole pass
  std::size_t subscriptions = 0;
  for (const std::string& call : agent_->Calls()) {
    subscriptions += call.starts_with("SubscribeProfileEvents") ? 1 : 0;
  }
  EXPECT_EQ(subscriptions, 2u);
}

}  // namespace
}  // namespace cv::tray
