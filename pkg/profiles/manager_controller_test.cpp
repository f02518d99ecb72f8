// The single-user manager over the real system runtime against the test controller:
// registration, naming, activation, reset and forgetting as a node lives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "pkg/filestore/files.h"
#include "pkg/profiles/manager_controller_testing.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/runtime/forgotten_registration.h"
#include "tests/testsupport/shell.h"

namespace cv::profiles {
namespace {

constexpr const char* kZbar = "/usr/bin/zbarimg";

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Registered(const profshared::Profile& p) { return p.registration.is_registered; }

class ManagerControllerTest : public testing::ManagerControllerFixture {
 protected:
  // The controller knows node-1 (registered or not) and welcomes it into "Blue Org" (with
  // spaces around).
  void StartControllerFor(bool registered, const std::string& unregister = "wait") {
    welcome_ = Welcome();
    welcome_["organizationName"] = " Blue Org ";
    StartController(
        {{"nodes", {{"node-1", registered}}}, {"unregister", unregister}, {"welcome", welcome_}});
  }
  // Started against a controller that has node-1 registered: welcomed, named and up by itself.
  void StartRegisteredAndUp(const std::string& unregister = "wait") {
    StartControllerFor(true, unregister);
    if (HasFatalFailure()) return;
    StartManager();
    if (HasFatalFailure()) return;
    const profshared::Profile up = AwaitProfile(
        [this](const profshared::Profile& p) {
          return Registered(p) && IsUp(p) && p.is_active && LastActiveProfileID() == "system";
        },
        "registered, active, up and recorded");
    ASSERT_EQ(up.name, "Blue Org");
  }
  std::string NameFile() const { return Path("system-profile.json"); }
  bool Forgotten() const {
    return std::filesystem::exists(StatePath(runtime::kForgottenRegistrationFile));
  }
  static bool Active(ProfilesManagerSingleUser& m) {
    return m.GetActiveProfile(base::Background()).ok();
  }

  base::Json welcome_;
};

TEST_F(ManagerControllerTest, WaitWelcomeRenameReregistrationAndReset) {
  if (!cryptography::testing::IsExecutable(kZbar)) GTEST_SKIP() << "zbarimg is missing";
  StartControllerFor(false);
  ASSERT_FALSE(HasFatalFailure());
  StartManager();
  ASSERT_FALSE(HasFatalFailure());

  // Not registered: the controller's "Wait", the profile named "System" and the QR code printed
  // line by line at info, joining to the profile's text image; its PNG reads as the link.
  uplink_log_.Await("info This node is not registered yet");
  const profshared::Profile waiting = Profile();
  EXPECT_FALSE(Registered(waiting));
  EXPECT_EQ(waiting.name, "System");
  EXPECT_FALSE(waiting.is_active);
  ASSERT_TRUE(waiting.registration.image_text && waiting.registration.image_png);
  const std::vector<std::string> qr = LinesOf(waiting.registration.image_text->data);
  ASSERT_GT(qr.size(), 10u);
  runtime_log_.Await("info " + qr.back());
  std::vector<std::string> printed = runtime_log_.Take();
  std::vector<std::string> want;
  for (const std::string& line : qr) want.push_back("info " + line);
  EXPECT_NE(std::search(printed.begin(), printed.end(), want.begin(), want.end()), printed.end());
  base::Result<base::Bytes> png = base::Base64Decode(waiting.registration.image_png->data);
  ASSERT_TRUE(png.ok());
  runshared::testing::WriteWholeFile(Path("qr.png"), std::string(png->begin(), png->end()));
  const testsupport::ShellResult read = testsupport::RunShell(
      std::string(kZbar) + " -q --raw " + testsupport::ShellQuote(Path("qr.png")) + " 2>/dev/null");
  ASSERT_FALSE(waiting.registration.url.empty());
  EXPECT_EQ(read.output, waiting.registration.url + "\n");

  // The Welcome names the profile after the organisation, trimmed and stored, and the watcher
  // brings it up by itself.
  controller_->Send("register node-1");
  const profshared::Profile up = AwaitProfile(
      [this](const profshared::Profile& p) {
        return Registered(p) && IsUp(p) && LastActiveProfileID() == "system";
      },
      "registered, up and recorded");
  EXPECT_EQ(up.name, "Blue Org");
  EXPECT_TRUE(up.is_active);
  EXPECT_EQ(runshared::testing::ReadWholeFile(NameFile()), "{\n  \"name\": \"Blue Org\"\n}");

  // A rename holds when the controller drops the connection and welcomes the node again.
  {
    auto [ctx, cancel] = Limited();
    base::Result<profshared::Profile> renamed = Manager().UpdateProfile(ctx, "system", {" Lab "});
    cancel();
    ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
    EXPECT_EQ(renamed->name, "Lab");
  }
  const std::size_t dropped = controller_->EventCount();
  controller_->Send("close");
  base::Result<base::Json> welcomed = controller_->Await("sent", dropped, R"("method":"Welcome")");
  ASSERT_TRUE(welcomed.ok());
  Received("Status", (*welcomed)["index"].get<std::size_t>());
  const profshared::Profile again = AwaitProfile(IsUp, "up again");
  EXPECT_EQ(again.name, "Lab");
  EXPECT_EQ(runshared::testing::ReadWholeFile(NameFile()), "{\n  \"name\": \"Lab\"\n}");

  // Unregistration: the name is dropped, the profile is "System" again and inactive.
  {
    auto [ctx, cancel] = Limited();
    base::Error err = Manager().Reset(ctx);
    cancel();
    ASSERT_FALSE(err) << err.Message();
  }
  const profshared::Profile reset =
      AwaitProfile([](const profshared::Profile& p) { return !Registered(p); }, "unregistered");
  EXPECT_EQ(reset.name, "System");
  EXPECT_FALSE(reset.is_active);
  EXPECT_FALSE(std::filesystem::exists(NameFile()));
  EXPECT_EQ(LastActiveProfileID(), "");

  // Every "profile.updated" differs from the one before; the names came in this order.
  AwaitProfile(
      [this](const profshared::Profile&) {
        const std::vector<profshared::Profile> updates = ProfileUpdates();
        return !updates.empty() && updates.back().name == "System";
      },
      "published as System");
  const std::vector<profshared::Profile> updates = ProfileUpdates();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_FALSE(updates[i] == updates[i - 1]);
    }
    if (names.empty() || names.back() != updates[i].name) names.push_back(updates[i].name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"System", "Blue Org", "Lab", "System"}));
}

// The controller never closes a full-mode connection after "Unregister" (nor answers there):
// Reset still succeeds within the default deadlines, the node asking on a registration check.
TEST_F(ManagerControllerTest, ResetUnregistersOnARegistrationCheckConnection) {
  StartRegisteredAndUp("check-only");
  ASSERT_FALSE(HasFatalFailure());
  base::Error err = Manager().Reset(base::Background());
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(ConnectionModeOf(Received("Unregister", 0)), "registrationCheck");
  const profshared::Profile reset = Profile();
  EXPECT_FALSE(Registered(reset));
  EXPECT_EQ(reset.name, "System");
  EXPECT_FALSE(Active(Manager()));
}

// The controller leaves "Unregister" unanswered on the registration check too: Reset fails and
// the node is connected again, active, recorded and named as before.
TEST_F(ManagerControllerTest, ResetUnansweredAfterTheSwitchConnectsAgain) {
  StartRegisteredAndUp("ignore");
  ASSERT_FALSE(HasFatalFailure());
  base::Error err = Manager().Reset(base::Background());
  EXPECT_TRUE(base::Is(err, profshared::ErrResetFailed));
  EXPECT_EQ(err.Message(), "reset failed: unregistering system profile: context deadline exceeded");
  const std::size_t asked = Received("Unregister", 0)["index"].get<std::size_t>();
  EXPECT_EQ(Received("ClientHello", asked)["params"]["connectionMode"], "full");
  const profshared::Profile kept = AwaitProfile(IsUp, "up again");
  EXPECT_TRUE(Registered(kept));
  EXPECT_TRUE(kept.is_active);
  EXPECT_EQ(kept.name, "Blue Org");
  EXPECT_EQ(LastActiveProfileID(), "system");
}

// With the controller gone, Reset fails and nothing changes locally.
TEST_F(ManagerControllerTest, ResetWithTheControllerDownChangesNothing) {
  StartRegisteredAndUp();
  ASSERT_FALSE(HasFatalFailure());
  controller_.reset();
  AwaitProfile([](const profshared::Profile& p) { return p.uplink.state != "Up"; },
               "left without its controller");

  base::Error err = Manager().Reset(base::Background());
  EXPECT_TRUE(base::Is(err, profshared::ErrResetFailed));
  EXPECT_EQ(err.Message(), "reset failed: unregistering system profile: context deadline exceeded");
  EXPECT_TRUE(Active(Manager()));
  EXPECT_EQ(LastActiveProfileID(), "system");
  EXPECT_EQ(runshared::testing::ReadWholeFile(NameFile()), "{\n  \"name\": \"Blue Org\"\n}");
  const profshared::Profile kept = Profile();
  EXPECT_TRUE(Registered(kept));
  EXPECT_EQ(kept.name, "Blue Org");
}

// Forgetting locally while the controller still welcomes the node: it stays unregistered and
// inactive, also under a new manager, until a "Wait" lets a new registration through.
TEST_F(ManagerControllerTest, ForceLocalHoldsAgainstTheControllersWelcome) {
  StartRegisteredAndUp();
  ASSERT_FALSE(HasFatalFailure());
  const std::string not_resumed =
      "info Registration with organization \"org-1\" was forgotten on this node; not resuming it";
  {
    // Forgetting has no deadline of its own to show: a loaded machine gets the await limit.
    auto [ctx, cancel] = Limited();
    base::Error err = Manager().DeleteProfile(ctx, "system", {.force_local = true});
    cancel();
    ASSERT_FALSE(err) << err.Message();
  }
  runtime_log_.Await(not_resumed);
  for (int manager = 0; manager < 2; ++manager) {
    SCOPED_TRACE(manager);
    const profshared::Profile forgotten = Profile();
    EXPECT_FALSE(Registered(forgotten));
    EXPECT_EQ(forgotten.name, "System");
    EXPECT_FALSE(Active(Manager()));
    EXPECT_TRUE(Forgotten());
    if (manager == 1) break;
    const int seen = runtime_log_.Count(not_resumed);
    StopManager();
    StartManager();
    ASSERT_FALSE(HasFatalFailure());
    runtime_log_.Await(not_resumed, seen + 1);
  }

  // The controller's "Wait" ends the mark; its next Welcome registers and activates the node.
  controller_->Send("unregister node-1");
  AwaitProfile([this](const profshared::Profile&) { return !Forgotten(); }, "without the mark");
  controller_->Send("register node-1");
  const profshared::Profile back = AwaitProfile(
      [](const profshared::Profile& p) { return Registered(p) && IsUp(p) && p.is_active; },
      "registered, active and up again");
  EXPECT_EQ(back.name, "Blue Org");
}

}  // namespace
}  // namespace cv::profiles
