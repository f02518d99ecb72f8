#include "pkg/usersettings/usersettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "logging/test_capture.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::usersettings {
namespace {

namespace fs = std::filesystem;

class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    // Users' files are written as the user, who must reach their folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* subject : {"1000", "1001"}) {
      fs::create_directories(root_ + "/users/" + subject);
    }
    GiveUsersTheirFiles();
    capture_.Init();
  }

  // Subjects "1000" and "1001" have folders; any other subject has no home.
  std::unique_ptr<Store> NewTestStore(bool multi_user) {
    system::SystemCfg cfg;
    cfg.multi_user = multi_user;
    const std::string root = root_;
    return std::make_unique<Store>(
        cfg,
        [root](const std::string& subject) -> base::Result<filestore::SubjectPaths> {
          if (subject != "1000" && subject != "1001") {
            return base::Errorf("no home for subject {}", subject);
          }
          filestore::SubjectPaths paths;
          paths.subject = subject;
          paths.config_dir = root + "/users/" + subject + "/config";
          paths.state_dir = root + "/users/" + subject + "/state";
          return paths;
        },
        [root]() -> base::Result<filestore::SystemPaths> {
          filestore::SystemPaths paths;
          paths.config_dir = root + "/system/config";
          paths.state_dir = root + "/system/state";
          return paths;
        });
  }

  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
    GiveUsersTheirFiles();
  }
  // Everything under users/<uid> belongs to that uid, as in a real home.
  void GiveUsersTheirFiles() const {
    if (::geteuid() != 0) return;
    for (const auto& home : fs::directory_iterator(root_ + "/users")) {
      const uid_t uid = static_cast<uid_t>(std::stoul(home.path().filename()));
      ASSERT_EQ(::lchown(home.path().c_str(), uid, uid), 0);
      for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
      }
    }
  }

  testsupport::TempDir temp_{"cv-usersettings-test"};
  const std::string root_ = temp_.path().string();
  logging::test::LogCapture capture_;
};

TEST_F(UserSettingsTest, ConfigurationIsNormalisedOnSaveAndLoad) {
  struct Case {
    const char* name;
    std::string file;  // what the configuration file holds before loading
    Config want_loaded;
  };
  const Case cases[] = {
      {"first letter in capitals",
       R"({"launchPreset":{"mode":"ResumeLastActive"}})",
       {{"disconnected", ""}}},
      {"shortened word", R"({"launchPreset":{"mode":"resume"}})", {{"disconnected", ""}}},
      {"empty mode", R"({"launchPreset":{"mode":""}})", {{"disconnected", ""}}},
      {"profile id dropped for other modes",
       R"({"launchPreset":{"mode":"resumeLastActive","profileId":"p-1"}})",
       {{"resumeLastActive", ""}}},
      {"profile id trimmed",
       R"({"launchPreset":{"mode":"specificProfile","profileId":" p-1 "}})",
       {{"specificProfile", "p-1"}}},
      {"not JSON", "{mode", {{"disconnected", ""}}},
  };
  auto store = NewTestStore(/*multi_user=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("users/1000/config/user-settings.json", c.file);
    auto config = store->LoadConfig("1000");
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(*config, c.want_loaded);
  }

  const std::pair<Config, std::string> saves[] = {
      {{{"resumeLastActive", "p-1"}}, R"({"launchPreset":{"mode":"resumeLastActive"}})"},
      {{{"specificProfile", "  p-2 "}},
       R"({"launchPreset":{"mode":"specificProfile","profileId":"p-2"}})"},
      {{{"Disconnected", "p-3"}}, R"({"launchPreset":{"mode":"disconnected"}})"},
  };
  for (const auto& [config, want_file] : saves) {
    SCOPED_TRACE(want_file);
    ASSERT_FALSE(store->SaveConfig("1000", config));
    EXPECT_EQ(Read("users/1000/config/user-settings.json"), want_file);
  }
}

TEST_F(UserSettingsTest, NoFilesGiveTheDefaults) {
  auto store = NewTestStore(/*multi_user=*/false);
  auto settings = store->Load("anyone");
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  EXPECT_EQ(*settings, (Settings{.launch_preset = {"disconnected", ""}}));
  EXPECT_EQ(base::Json(*settings).dump(), R"({"launchPreset":{"mode":"disconnected"}})");
}

TEST_F(UserSettingsTest, DamagedStateReadsAsNoneAndIsOverwritten) {
  auto store = NewTestStore(/*multi_user=*/true);
  Write("users/1000/state/user-settings.json", "not json");
  auto state = store->LoadState("1000");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->last_active_profile_id, "");
  const std::string console = capture_.Console();
  EXPECT_NE(console.find("Error loading state: invalid JSON: "), std::string::npos) << console;

  ASSERT_FALSE(store->SetLastActiveProfileID("1000", " p-7 "));
  EXPECT_EQ(Read("users/1000/state/user-settings.json"), R"({"lastActiveProfileId":"p-7"})");
  auto settings = store->Load("1000");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->last_active_profile_id, "p-7");

  ASSERT_FALSE(store->ClearLastActiveProfileID("1000"));
  EXPECT_EQ(Read("users/1000/state/user-settings.json"), "{}");
}

TEST_F(UserSettingsTest, FilesByMode) {
  auto multi = NewTestStore(/*multi_user=*/true);
  ASSERT_FALSE(multi->SaveConfig("1000", {{"resumeLastActive", ""}}));
  ASSERT_FALSE(multi->SetLastActiveProfileID(" 1001 ", "p-1"));  // the state path trims
  EXPECT_EQ(Read("users/1000/config/user-settings.json"),
            R"({"launchPreset":{"mode":"resumeLastActive"}})");
  EXPECT_EQ(Read("users/1001/state/user-settings.json"), R"({"lastActiveProfileId":"p-1"})");
  EXPECT_EQ(Read("users/1001/config/user-settings.json"), "<missing>");
  // The configuration path takes the subject unchanged.
  EXPECT_EQ(multi->LoadConfig(" 1001 ").error().Message(), "no home for subject  1001 ");

  // Single-user mode: every subject shares the system's two files.
  auto single = NewTestStore(/*multi_user=*/false);
  ASSERT_FALSE(single->SaveConfig("1000", {{"specificProfile", "system"}}));
  ASSERT_FALSE(single->SetLastActiveProfileID("1001", "system"));
  auto other = single->Load("someone else");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, (Settings{{"specificProfile", "system"}, "system"}));
  EXPECT_EQ(Read("system/state/user-settings.json"), R"({"lastActiveProfileId":"system"})");
}

TEST_F(UserSettingsTest, FolderFailuresReachTheCaller) {
  auto store = NewTestStore(/*multi_user=*/true);
  EXPECT_EQ(store->Load("42").error().Message(), "no home for subject 42");
  EXPECT_EQ(store->SetLastActiveProfileID("42", "p").Message(), "no home for subject 42");
  EXPECT_EQ(store->ClearLastActiveProfileID("42").Message(), "no home for subject 42");
  EXPECT_EQ(store->SaveConfig("42", {}).Message(), "no home for subject 42");
  EXPECT_FALSE(fs::exists(root_ + "/users/42"));
}

TEST_F(UserSettingsTest, WriteFailureIsReturnedAndTheFileKept) {
  auto store = NewTestStore(/*multi_user=*/true);
  ASSERT_FALSE(store->SetLastActiveProfileID("1000", "p-1"));
  // A folder where the temporary file would go makes the write fail.
  fs::remove_all(root_ + "/users/1000/state");
  Write("users/1000/state", "a file, not a folder");
  EXPECT_TRUE(store->SetLastActiveProfileID("1000", "p-2"));
  EXPECT_EQ(Read("users/1000/state"), "a file, not a folder");
}

TEST(UpdateSettingsJsonTest, AbsentKeysStayAbsent) {
  const std::pair<UpdateSettings, const char*> cases[] = {
      {{}, "{}"},
      {{.launch_preset = UpdateLaunchPresetSettings{}}, R"({"launchPreset":{}})"},
      {{.launch_preset = UpdateLaunchPresetSettings{.mode = "specificProfile", .profile_id = ""},
        .last_active_profile_id = ""},
       R"({"launchPreset":{"mode":"specificProfile","profileId":""},"lastActiveProfileId":""})"},
  };
  for (const auto& [update, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::Json(update).dump(), text);
    auto back = base::Decode<UpdateSettings>(base::Json::parse(text));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, update);
  }
}

}  // namespace
}  // namespace cv::usersettings
