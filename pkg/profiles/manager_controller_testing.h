// A fixture for tests of a profiles manager over the real system runtime (the core components,
// the WebSocket uplink) against the test controller. It takes the identity files, certificates,
// controller and log captures of the runtime fixture; the system configuration folder is its
// temporary directory (the state folder "state" in it), the user settings store lives there, and
// the manager publishes through tables of its own on the process-wide bus, where the runtime
// publishes its events. The connectivity component is stood in for by a component that offers
// a fixed, empty policy in its slot, registered once per process with the system's factories,
// as is a component whose set-up a test can hold.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/manual_clock.h"
#include "pkg/events/events.h"
#include "pkg/filestore/paths.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/stateful_manager.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/core_components.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"
#include "pkg/uplink/websocket/runtime_controller_testing.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::profiles::testing {

// Holds the set-up of one user's runtimes while armed: the stand-in for a component whose
// set-up blocks.
class SetupGate {
 public:
  // From now on the set-ups of the subject's runtimes wait at the gate until Open.
  void Arm(const std::string& subject) {
    std::lock_guard lock(mu_);
    subject_ = subject;
    entered_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    subject_.reset();
    cv_.notify_all();
  }
  // Blocks until a set-up waits at the armed gate, within the await limit; false when none came.
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, websocket::testing::kAwaitLimit, [&] { return entered_; });
  }
  void Pass(const std::string& subject) {
    std::unique_lock lock(mu_);
    if (subject_ != subject) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return subject_ != subject; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> subject_;
  bool entered_ = false;
};

inline SetupGate& ComponentSetupGate() {
  static SetupGate gate;
  return gate;
}

// Adds to SystemComponentFactories() the core components, the connectivity stand-in and a
// component whose set-up passes ComponentSetupGate(); the first call registers them.
inline void RegisterStandInComponents() {
  static const bool registered = [] {
    base::Error err = runtime::RegisterCoreComponents(SystemComponentFactories());
    EXPECT_FALSE(err) << err.Message();
    err = SystemComponentFactories().RegisterAfter(
        "Connectivity", {"Security"},
        [](const std::shared_ptr<runshared::Context>& context)
            -> base::Result<std::shared_ptr<component::ComponentAsync>> {
          auto service = std::make_shared<runshared::testing::FakeConnectivity>();
          component::testing::FakeHooks hooks{
              .setup =
                  [context, service](component::testing::FakeComponent&) {
                    context->connectivity.Fill(service);
                    return base::Error();
                  },
              .cleanup =
                  [context, service](component::testing::FakeComponent&) {
                    context->connectivity.ClearIfMine(service);
                  },
          };
          return std::shared_ptr<component::ComponentAsync>(
              component::testing::MakeFake(context, "Connectivity", nullptr, std::move(hooks)));
        });
    EXPECT_FALSE(err) << err.Message();
    err = SystemComponentFactories().RegisterAfter(
        "SetupGate", {"Connectivity"},
        [](const std::shared_ptr<runshared::Context>& context)
            -> base::Result<std::shared_ptr<component::ComponentAsync>> {
          component::testing::FakeHooks hooks{
              .setup =
                  [subject = context->runtime_cfg.subject](component::testing::FakeComponent&) {
                    ComponentSetupGate().Pass(subject);
                    return base::Error();
                  },
          };
          return std::shared_ptr<component::ComponentAsync>(
              component::testing::MakeFake(context, "SetupGate", nullptr, std::move(hooks)));
        });
    EXPECT_FALSE(err) << err.Message();
    return true;
  }();
  (void)registered;
}

class ManagerControllerFixture : public websocket::testing::RuntimeControllerFixture {
 protected:
  void SetUp() override {
    RuntimeControllerFixture::SetUp();
    RegisterStandInComponents();
    std::tie(updates_, unsubscribe_) =
        events::DefaultBus().Subscribe(base::Background(), kUpdatesBuffer);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* log : {&profiles_log_, &runtime_log_, &uplink_log_}) {
        for (const std::string& line : log->Take()) std::cerr << line << "\n";
      }
    }
    StopManager();
    unsubscribe_();
    RuntimeControllerFixture::TearDown();
  }

  // The daemon's configuration: the system folders in the temporary directory, the controller
  // started by StartController.
  system::SystemCfg Cfg() const {
    system::SystemCfg cfg;
    cfg.version = "1.2.3";
    cfg.controller = fmt::format("127.0.0.1:{}", controller_->port());
    cfg.system_config_dir = dir_.path().string();
    cfg.system_state_dir = (dir_.path() / "state").string();
    return cfg;
  }
  base::Result<filestore::SystemPaths> SystemPaths() const {
    return filestore::GetSystemPaths(dir_.path().string(), (dir_.path() / "state").string());
  }
  // The uplink dials the controller on loopback through a fake route provider.
  static websocket::Options UplinkOptions() {
    auto provider = std::make_shared<platnet::testing::FakeProvider>();
    provider->SetRoute(base::MustParseAddr("127.0.0.1"),
                       platnet::testing::Decision("127.0.0.1", "lo", "127.0.0.1"));
    websocket::Options options;
    options.manager = platnet::NewStatefulManager(provider, platnet::DefaultConfig());
    return options;
  }

  // Builds the single-user manager as the daemon does, over the folders left by an earlier one,
  // and starts it.
  void StartManager() {
    system::SystemCfg cfg = Cfg();
    settings_ =
        std::make_shared<usersettings::Store>(cfg, nullptr, [this] { return SystemPaths(); });
    auto made = NewProfilesManagerSingleUser(settings_, cfg, {UplinkOptions(), &tables_});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    manager_ = std::move(*made);
    base::Error started = manager_->Start();
    ASSERT_FALSE(started) << started.Message();
  }
  // Stops the runtime and ends the manager (its threads with it).
  void StopManager() {
    if (!manager_) return;
    manager_->Stop();
    manager_->WaitStopped();
    manager_.reset();
  }
  ProfilesManagerSingleUser& Manager() { return *manager_; }

  // The system profile; an error fails the test.
  profshared::Profile Profile() {
    auto [ctx, cancel] = Limited();
    base::Result<profshared::Profile> profile = manager_->GetProfile(ctx, kSystemProfileID);
    cancel();
    EXPECT_TRUE(profile.ok()) << profile.error().Message();
    return profile.ok() ? *profile : profshared::Profile{};
  }
  // The system profile once want holds; throws (failing the test) when it did not come about
  // within the await limit.
  profshared::Profile AwaitProfile(const std::function<bool(const profshared::Profile&)>& want,
                                   const std::string& what) {
    const auto limit = std::chrono::steady_clock::now() + websocket::testing::kAwaitLimit;
    for (;;) {
      profshared::Profile profile = Profile();
      if (want(profile)) return profile;
      if (std::chrono::steady_clock::now() > limit) {
        throw std::runtime_error("the profile did not come to be " + what);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static bool IsUp(const profshared::Profile& p) { return p.connection.state == "Up"; }

  // Every "profile.updated" published so far, in order.
  std::vector<profshared::Profile> ProfileUpdates() {
    while (std::optional<events::Event> event = updates_->TryRecv()) {
      if (event->type != kEventProfileUpdated) continue;
      if (auto* p = dynamic_cast<const ProfilePayload*>(event->payload.get())) {
        published_.push_back(p->profile);
      }
    }
    return published_;
  }
  // The last active profile the manager recorded for the system.
  std::string LastActiveProfileID() const {
    base::Result<usersettings::State> state = settings_->LoadState("");
    EXPECT_TRUE(state.ok()) << state.error().Message();
    return state.ok() ? state->last_active_profile_id : std::string();
  }

  // The connection mode the node asked for in the ClientHello of the connection on which the
  // received message came.
  std::string ConnectionModeOf(const base::Json& received) {
    const std::vector<base::Json> events = controller_->Events();
    const base::Json conn = events.at(received["index"].get<std::size_t>())["conn"];
    std::string mode;
    for (const base::Json& e : events) {
      if (e.value("event", "") != "message" || e["conn"] != conn) continue;
      base::Result<base::Json> body = base::Parse(e.value("text", ""));
      if (body.ok() && body->value("method", "") == "ClientHello") {
        mode = (*body)["params"]["connectionMode"].get<std::string>();
      }
    }
    return mode;
  }

  static constexpr std::size_t kUpdatesBuffer = 4096;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  ProfileEventTables tables_{events::DefaultBus().shared_from_this(), clock_};
  std::shared_ptr<usersettings::Store> settings_;
  std::unique_ptr<ProfilesManagerSingleUser> manager_;
  websocket::testing::UplinkLog profiles_log_{"Profiles"};
  base::ChanPtr<events::Event> updates_;
  events::UnsubscribeFunc unsubscribe_ = [] {};
  std::vector<profshared::Profile> published_;
};

}  // namespace cv::profiles::testing
