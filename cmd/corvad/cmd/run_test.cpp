// The daemon's start and stop sequences with fake parts that record their calls.
#include "cmd/corvad/cmd/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/corvad/cmd/fatal.h"
#include "logging/config.h"
#include "pkg/utils/launch.h"
#include "tests/api/fake_profiles.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::corvad {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeLaunch final : public utils::LaunchAPI {
 public:
  FakeLaunch(std::shared_ptr<CallLog> calls, base::Error start_error)
      : calls_(std::move(calls)), start_error_(std::move(start_error)) {}
  base::Error Start() override {
    calls_->Add("Start");
    return start_error_;
  }
  void Stop() override { calls_->Add("Stop"); }
  void WaitStopped() override { calls_->Add("WaitStopped"); }

 private:
  std::shared_ptr<CallLog> calls_;
  base::Error start_error_;
};

// The local API's fake manager, whose activation (the daemon's one call) goes to calls: after
// on_activate, when set, it answers as its context says.
class ActivationRecordingProfiles final : public apitest::FakeProfiles {
 public:
  explicit ActivationRecordingProfiles(std::shared_ptr<CallLog> calls)
      : apitest::FakeProfiles(base::Json::object(), std::make_shared<apitest::CallLog>(),
                              std::make_shared<apitest::FakeSettings>()),
        calls_(std::move(calls)) {}

  std::function<void()> on_activate;

  base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                    const std::string& profile_id) override {
    calls_->Add("ActivateProfile " + profile_id);
    if (on_activate) on_activate();
    if (ctx.Err()) return ctx.Err();
    profshared::Profile profile;
    profile.id = profile_id;
    return profile;
  }

 private:
  std::shared_ptr<CallLog> calls_;
};

// The parts of one run: each factory and operation appends its name to calls.
struct FakeParts {
  base::Error manager_error, start_error, server_error, web_ui_error;
  bool interrupt_activation = false;  // the stop signal arrives during the activation
  base::CancelFunc interrupt;

  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();

  Deps MakeDeps() {
    Deps deps;
    deps.platform_init = [this] { calls->Add("PlatformInit"); };
    deps.setup_once = [this] { calls->Add("SetupOnce"); };
    deps.new_store = [this](const system::SystemCfg&) {
      calls->Add("NewStore");
      return std::shared_ptr<usersettings::UserSettingsAPI>();
    };
    deps.new_profiles_manager =
        [this](std::shared_ptr<const usersettings::UserSettingsAPI>,
               const system::SystemCfg&) -> base::Result<profiles::ProfilesManager> {
      calls->Add("NewProfilesManager");
      if (manager_error) return manager_error;
      auto launch = std::make_shared<FakeLaunch>(calls, start_error);
      auto profiles = std::make_shared<ActivationRecordingProfiles>(calls);
      if (interrupt_activation) profiles->on_activate = interrupt;
      return profiles::ProfilesManager{launch, profiles};
    };
    deps.new_status_tracker = [this] {
      calls->Add("NewStatusTracker");
      return std::function<void()>([calls = calls] { calls->Add("EndTrackerSubscription"); });
    };
    deps.new_server = [this](
                          std::shared_ptr<profiles::ProfilesAPI>,
                          std::shared_ptr<usersettings::UserSettingsAPI>,
                          const system::SystemCfg&) -> base::Result<std::shared_ptr<api::Server>> {
      calls->Add("NewServer");
      if (server_error) return server_error;
      return std::shared_ptr<api::Server>();
    };
    deps.new_web_ui = [this](const WebUISettings& settings) {
      calls->Add("NewWebUI " + settings.link_setup_guide);
      return web_ui_error;
    };
    // The stop signal once the start is complete.
    deps.ready = [this] {
      calls->Add("Ready");
      interrupt();
    };
    return deps;
  }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    for (const char* sub : {"config", "state", "log"}) {
      std::filesystem::create_directory(dir_ / sub);
      std::filesystem::permissions(dir_ / sub, std::filesystem::perms::owner_all);
    }
    args_ = config::NewArgs();
    args_.config_dir = (dir_ / "config").string();
    args_.state_dir = (dir_ / "state").string();
    args_.log_dir = (dir_ / "log").string();
    args_.link_setup_guide = "guide";
  }
  void TearDown() override {
    logging::InitLogger({});  // off the log file before it goes
  }

  base::Error Run(FakeParts& parts) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    parts.interrupt = cancel;
    base::Error err = run(ctx, args_, parts.MakeDeps());
    cancel();
    return err;
  }

  std::string Log() const {
    std::ifstream in(dir_ / "log" / "corvad.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::TempDir temp_{"cv-corvad-run"};
  const std::filesystem::path dir_ = temp_.path();
  config::Args args_;
};

const std::vector<std::string> kStartThroughServer = {
    "PlatformInit", "SetupOnce",        "NewStore",  "NewProfilesManager",
    "Start",        "NewStatusTracker", "NewServer",
};
const std::vector<std::string> kStopSequence = {"Stop", "WaitStopped", "EndTrackerSubscription"};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(RunTest, SequencesCallThePartsInOrder) {
  struct Case {
    std::string name;
    bool multi_user;
    bool ui;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"single-user", false, false,
       Concat({kStartThroughServer, {"ActivateProfile system", "Ready"}, kStopSequence})},
      {"multi-user activates nothing", true, false,
       Concat({kStartThroughServer, {"Ready"}, kStopSequence})},
      {"web UI after the activation", false, true,
       Concat({kStartThroughServer,
               {"ActivateProfile system", "NewWebUI guide", "Ready"},
               kStopSequence})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args_.multi_user = c.multi_user;
    args_.ui = c.ui;
    FakeParts parts;
    EXPECT_FALSE(Run(parts));
    EXPECT_THAT(parts.calls->Calls(), ElementsAreArray(c.want));
    const std::string log = Log();
    const std::size_t aborted = log.rfind("Aborted");
    const std::size_t bye = log.rfind("Good bye");
    ASSERT_NE(aborted, std::string::npos) << log;
    ASSERT_NE(bye, std::string::npos) << log;
    EXPECT_LT(aborted, bye);
  }
}

TEST_F(RunTest, FatalStartErrorsEndTheRunBeforeTheStopSequence) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    int tunnel_mtu = 1280;
    base::Error FakeParts::*fail = nullptr;
    std::string want_error;
    std::vector<std::string> want_calls;
  };
  const Case cases[] = {
      {"configuration",
       0,
       nullptr,
       "fatal config error: invalid tunnel MTU 0: must be positive",
       {}},
      {"manager creation",
       1280,
       &FakeParts::manager_error,
       "boom",
       {"PlatformInit", "SetupOnce", "NewStore", "NewProfilesManager"}},
      {"manager start",
       1280,
       &FakeParts::start_error,
       "boom",
       {"PlatformInit", "SetupOnce", "NewStore", "NewProfilesManager", "Start"}},
      {"server creation stops and waits for the manager", 1280, &FakeParts::server_error, "boom",
       Concat({kStartThroughServer, {"Stop", "WaitStopped"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args_.tunnel_mtu = c.tunnel_mtu;
    FakeParts parts;
    if (c.fail != nullptr) parts.*c.fail = boom;
    base::Error err = Run(parts);
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_TRUE(IsFatal(err));
    if (c.fail != nullptr) {
      EXPECT_TRUE(err.Is(boom));
    }
    EXPECT_THAT(parts.calls->Calls(), ElementsAreArray(c.want_calls));
    // Fatal errors are not written through the daemon's logger; the configuration error comes
    // before logging is set up.
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr(c.want_error)));
    EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Good bye")));
    if (c.tunnel_mtu == 0) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "log" / "corvad.log"));
    }
  }
}

TEST_F(RunTest, InterruptDuringTheActivationIsFatal) {
  FakeParts parts;
  parts.interrupt_activation = true;
  base::Error err = Run(parts);
  EXPECT_EQ(err.Message(), "activating system profile: context canceled");
  EXPECT_TRUE(IsFatal(err));
  EXPECT_THAT(parts.calls->Calls(),
              ElementsAreArray(Concat({kStartThroughServer, {"ActivateProfile system"}})));
}

TEST_F(RunTest, FailedWebUIIsAWarning) {
  args_.ui = true;
  FakeParts parts;
  parts.web_ui_error = base::Error::New("pages missing");
  EXPECT_FALSE(Run(parts));
  EXPECT_THAT(Log(), HasSubstr("mounting web UI: pages missing"));
  EXPECT_THAT(parts.calls->Calls(), ::testing::Contains("Ready"));
}

TEST_F(RunTest, LoggerOverridesOnlyWhenConfigured) {
  args_.log_override = {"Relay=trace"};
  FakeParts with;
  ASSERT_FALSE(Run(with));
  EXPECT_EQ(logging::GetLevelOverrides().count("Relay"), 1u);

  args_.log_override.clear();
  FakeParts without;
  ASSERT_FALSE(Run(without));
  EXPECT_TRUE(logging::GetLevelOverrides().empty());
}

TEST_F(RunTest, ConfigurationWarningIsLogged) {
  args_.tunnel_mtu = 1200;
  FakeParts parts;
  ASSERT_FALSE(Run(parts));
  EXPECT_THAT(Log(), HasSubstr("configured tunnel MTU 1200 is below the IPv6 minimum MTU 1280"));
}

}  // namespace
}  // namespace cv::corvad
