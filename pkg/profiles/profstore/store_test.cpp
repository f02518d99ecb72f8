#include "pkg/profiles/profstore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "logging/test_capture.h"
#include "pkg/filestore/path_error.h"
#include "pkg/profiles/profshared/subject_testing.h"

namespace cv::profstore {
namespace {

using profshared::ProfileDBO;
using profshared::testing::kSubjectA;
using profshared::testing::kUidA;

class StoreTest : public profshared::testing::SubjectHomesTest {
 protected:
  void SetUp() override {
    SubjectHomesTest::SetUp();
    if (IsSkipped()) return;
    capture_.Init();
    store_.emplace();
    ctx_ = ContextOf(kSubjectA, "configured.test");
    ASSERT_TRUE(ctx_);
  }

  std::string ProfilesDir() const { return ctx_->Paths().profiles_dir; }

  // A folder the user made by hand, with "profile.json" holding text.
  void PlantProfile(const std::string& folder, const std::string& text) {
    WriteText(ProfilesDir() + "/" + folder + "/profile.json", text);
    Chown(ProfilesDir() + "/" + folder, kUidA);
    Chown(ProfilesDir() + "/" + folder + "/profile.json", kUidA);
  }

  std::vector<std::string> ListedIDs() {
    base::Result<std::vector<ProfileDBO>> records = store_->List(*ctx_);
    EXPECT_TRUE(records.ok()) << records.error().Message();
    std::vector<std::string> ids;
    if (records.ok()) {
      for (const ProfileDBO& dbo : *records) ids.push_back(dbo.id);
    }
    return ids;
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<profshared::Context> ctx_;
  std::optional<Store> store_;  // made after the log capture, so its logger writes there
};

TEST_F(StoreTest, CreateWritesTheRecordByteExactAsTheUser) {
  base::Result<ProfileDBO> made = store_->Create(*ctx_, "  Blue  ", "");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->name, "  Blue  ");
  EXPECT_EQ(made->controller, "configured.test");
  EXPECT_TRUE(made->created_at.IsZero());

  base::Result<ProfileDBO> read = store_->Get(*ctx_, made->id);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  const std::string want =
      "{\n  \"id\": \"" + made->id +
      "\",\n  \"name\": \"  Blue  \",\n  \"controller\": \"configured.test\",\n"
      "  \"createdAt\": \"" +
      base::FormatRFC3339Nano(read->created_at) + "\",\n  \"updatedAt\": \"" +
      base::FormatRFC3339Nano(read->updated_at) + "\"\n}";
  const std::string dir = ProfilesDir() + "/" + made->id;
  EXPECT_EQ(ReadText(dir + "/profile.json"), want);
  EXPECT_EQ(read->created_at, read->updated_at);
  for (const std::string& path : {dir, dir + "/state", dir + "/profile.json"}) {
    SCOPED_TRACE(path);
    struct stat st = Stat(path);
    EXPECT_EQ(st.st_uid, kUidA);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
  }

  base::Result<ProfileDBO> standby = store_->CreateStandby(*ctx_, "other.test");
  ASSERT_TRUE(standby.ok());
  EXPECT_EQ(standby->name, "New Corva");
  EXPECT_TRUE(standby->is_standby);
  EXPECT_EQ(store_->Create(*ctx_, " ", "")->name, "New Corva");
}

TEST_F(StoreTest, AnEmptyStoredControllerReadsAsTheConfiguredOneAndUpdateKeepsIt) {
  base::Result<ProfileDBO> made = store_->Create(*ctx_, "A", "");
  ASSERT_TRUE(made.ok());
  const std::string file = ProfilesDir() + "/" + made->id + "/profile.json";
  WriteText(file, R"({"id":")" + made->id + R"(","name":"A","createdAt":"0001-01-01T00:00:00Z",
                    "updatedAt":"0001-01-01T00:00:00Z","unknown":1})");
  base::Result<ProfileDBO> read = store_->Get(*ctx_, made->id);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->controller, "configured.test");

  base::Result<ProfileDBO> updated = store_->Update(*ctx_, *read);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_FALSE(updated->created_at.IsZero());
  EXPECT_NE(ReadText(file).find("\"controller\": \"configured.test\""), std::string::npos);

  ASSERT_FALSE(store_->Delete(*ctx_, made->id));
  EXPECT_TRUE(store_->Update(*ctx_, *read).error()) << "no folder is made";
  EXPECT_FALSE(store_->Delete(*ctx_, made->id)) << "a missing folder is no error";
}

TEST_F(StoreTest, FoldersThatAreNoValidRecordOfTheirOwnIdAreIgnored) {
  base::Result<ProfileDBO> good = store_->Create(*ctx_, "Good", "");
  ASSERT_TRUE(good.ok());
  const std::string other_id = "BBBBBBBBBBBBBBBBBBBBBA";
  PlantProfile("not-an-id", R"({"id":"not-an-id","name":"x"})");
  PlantProfile("CCCCCCCCCCCCCCCCCCCCCA",
               R"({"id":"../../../../canary","name":"x","createdAt":"2024-01-01T00:00:00Z",
                   "updatedAt":"2024-01-01T00:00:00Z"})");
  PlantProfile("DDDDDDDDDDDDDDDDDDDDDA", R"({"id":")" + other_id + R"(","name":"x",
                   "createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})");
  PlantProfile("EEEEEEEEEEEEEEEEEEEEEA", "not json");
  std::filesystem::create_directories(ProfilesDir() + "/FFFFFFFFFFFFFFFFFFFFFA");
  std::filesystem::create_symlink(Path("canary/keep"),
                                  ProfilesDir() + "/FFFFFFFFFFFFFFFFFFFFFA/profile.json");
  WriteText(ProfilesDir() + "/plain-file", "x");

  EXPECT_EQ(ListedIDs(), std::vector<std::string>{good->id});
  for (const char* folder : {"not-an-id", "CCCCCCCCCCCCCCCCCCCCCA", "DDDDDDDDDDDDDDDDDDDDDA"}) {
    EXPECT_NE(capture_.Console().find(std::string("Ignoring profile folder \"") + folder +
                                      "\" of user \"61001\": "),
              std::string::npos)
        << folder;
  }
  EXPECT_EQ(capture_.Console().find("SECRET"), std::string::npos);
  base::Result<ProfileDBO> linked = store_->Get(*ctx_, "FFFFFFFFFFFFFFFFFFFFFA");
  EXPECT_TRUE(linked.error().Is(filestore::ErrNotExist));
  EXPECT_EQ(store_->Get(*ctx_, "../../../../canary").error().Message(),
            "invalid profile id \"../../../../canary\"");
  EXPECT_TRUE(store_->Delete(*ctx_, "../../../../canary"));
  ExpectCanaryUnchanged();
}

TEST_F(StoreTest, ALinkedProfilesFolderLeadsNowhere) {
  std::filesystem::remove_all(ProfilesDir());
  std::filesystem::create_directory_symlink(Path("canary"), ProfilesDir());
  EXPECT_FALSE(store_->Create(*ctx_, "A", "").ok());
  EXPECT_FALSE(store_->List(*ctx_).ok());
  EXPECT_TRUE(store_->Delete(*ctx_, "AAAAAAAAAAAAAAAAAAAAAA"));
  ExpectCanaryUnchanged();
}

TEST_F(StoreTest, NextAvailableName) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> existing;  // name, standby
    std::string wanted;
    bool leave_out_first;
    std::string want;
  };
  const Case cases[] = {
      {"free", {{"Red", false}}, "Blue", false, "Blue"},
      {"taken twice", {{"Blue", false}, {"Blue (2)", false}}, "Blue", false, "Blue (3)"},
      {"standby takes no name", {{"Blue", true}}, "Blue", false, "Blue"},
      {"blank", {}, "  ", false, "New Corva"},
      {"blank taken", {{"New Corva", false}}, "", false, "New Corva (2)"},
      {"own name left out", {{"Blue", false}}, " Blue ", true, "Blue"},
      {"case counts", {{"blue", false}}, "Blue", false, "Blue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : ListedIDs()) ASSERT_FALSE(store_->Delete(*ctx_, id));
    std::string first_id;
    for (const auto& [name, standby] : c.existing) {
      base::Result<ProfileDBO> made =
          standby ? store_->CreateStandby(*ctx_, "") : store_->Create(*ctx_, name, "");
      ASSERT_TRUE(made.ok());
      if (standby) {
        made->name = name;
        ASSERT_TRUE(store_->Update(*ctx_, *made).ok());
      }
      if (first_id.empty()) first_id = made->id;
    }
    base::Result<std::string> got =
        store_->NextAvailableName(*ctx_, c.wanted, c.leave_out_first ? first_id : "");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace cv::profstore
