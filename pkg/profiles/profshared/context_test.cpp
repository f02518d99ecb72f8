#include "pkg/profiles/profshared/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/filestore/path_error.h"
#include "pkg/profiles/profshared/subject_testing.h"

namespace cv::profshared {
namespace {

using testing::kSubjectA;
using testing::kUidA;

using ContextTest = testing::SubjectHomesTest;

constexpr char kID1[] = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr char kID2[] = "BBBBBBBBBBBBBBBBBBBBBA";

TEST_F(ContextTest, UsedProfileComesBackFromItsFileAndActiveDoesNot) {
  std::shared_ptr<Context> ctx = ContextOf(kSubjectA);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->IsUsedProfileID(""));
  EXPECT_TRUE(ctx->IsActiveProfileID(""));
  std::filesystem::create_directory(ctx->Paths().profiles_dir + "/" + kID1);

  ASSERT_FALSE(ctx->SetUsedProfileID(kID1));
  ctx->SetActiveProfileID(kID1);
  const std::string file = DataDir("a") + "/used-profile";
  EXPECT_EQ(ReadText(file), std::string(kID1) + "\n");
  EXPECT_EQ(Stat(file).st_uid, kUidA);
  EXPECT_EQ(Stat(ctx->Paths().profiles_dir).st_uid, kUidA);

  std::shared_ptr<Context> again = ContextOf(kSubjectA);
  EXPECT_EQ(again->UsedProfileID(), kID1);
  EXPECT_EQ(again->ActiveProfileID(), "");

  // Blanks and line ends around the id.
  WriteText(file, std::string("  ") + kID1 + "\n\n\r\n");
  EXPECT_EQ(ContextOf(kSubjectA)->UsedProfileID(), kID1);
}

TEST_F(ContextTest, AUsedProfileFileThatNamesNoValidIDMeansNone) {
  const std::string file = DataDir("a") + "/used-profile";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"climbs out", [&] { WriteText(file, "../x\n"); }},
      {"too big", [&] { WriteText(file, std::string(2000, 'A')); }},
      {"a link to root's file",
       [&] { std::filesystem::create_symlink(Path("canary/keep"), file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    c.plant();
    EXPECT_EQ(ContextOf(kSubjectA)->UsedProfileID(), "");
  }
}

TEST_F(ContextTest, SettingAMissingOrInvalidProfileKeepsThePreviousOne) {
  std::shared_ptr<Context> ctx = ContextOf(kSubjectA);
  std::filesystem::create_directory(ctx->Paths().profiles_dir + "/" + kID1);
  ASSERT_FALSE(ctx->SetUsedProfileID(kID1));

  base::Error missing = ctx->SetUsedProfileID(kID2);
  EXPECT_TRUE(missing.Is(filestore::ErrNotExist)) << missing.Message();
  EXPECT_EQ(ctx->SetUsedProfileID("../../../../canary").Message(),
            "invalid profile id \"../../../../canary\"");
  EXPECT_EQ(ctx->UsedProfileID(), kID1);
  EXPECT_EQ(ReadText(DataDir("a") + "/used-profile"), std::string(kID1) + "\n");
}

TEST_F(ContextTest, ClearsOnlyTheIDTheyWereAskedFor) {
  std::shared_ptr<Context> ctx = ContextOf(kSubjectA);
  std::filesystem::create_directory(ctx->Paths().profiles_dir + "/" + kID1);
  ASSERT_FALSE(ctx->SetUsedProfileID(kID1));
  ctx->SetActiveProfileID(kID1);

  EXPECT_FALSE(ctx->ClearUsedProfileIDIf(kID2));
  EXPECT_FALSE(ctx->ClearActiveProfileIDIf(kID2));
  EXPECT_EQ(ctx->UsedProfileID(), kID1);
  EXPECT_EQ(ctx->ActiveProfileID(), kID1);
  EXPECT_TRUE(std::filesystem::exists(DataDir("a") + "/used-profile"));

  EXPECT_TRUE(ctx->ClearUsedProfileIDIf(kID1));
  EXPECT_TRUE(ctx->ClearActiveProfileIDIf(kID1));
  EXPECT_TRUE(ctx->IsUsedProfileID(""));
  EXPECT_TRUE(ctx->IsActiveProfileID(""));
  EXPECT_FALSE(std::filesystem::exists(DataDir("a") + "/used-profile"));
  ctx->ClearUsedProfileID();  // the file is already gone
}

TEST_F(ContextTest, ASubjectWithoutHomeHasNoContext) {
  system::SystemCfg cfg;
  EXPECT_EQ(NewContext("", cfg).error().Message(), "empty subject");
  EXPECT_EQ(NewContext("61009", cfg).error().Message(), "no home for subject 61009");
}

}  // namespace
}  // namespace cv::profshared
