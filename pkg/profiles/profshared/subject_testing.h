// Test support: a temporary users root (the file store's test folder) with homes of users who
// have no account, their data folders owned by them, and the subjects' profile contexts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/filestore/test_fixture.h"
#include "pkg/profiles/profshared/context.h"

namespace cv::profshared::testing {

inline constexpr uid_t kUidA = 61001;
inline constexpr uid_t kUidB = 61002;
inline const std::string kSubjectA = "61001";
inline const std::string kSubjectB = "61002";

class SubjectHomesTest : public filestore::testing::FilestoreTest {
 protected:
  void SetUp() override {
    FilestoreTest::SetUp();
    if (IsSkipped()) return;
    Chmod(Path("users"), 0755);
    MakeHome("a", kUidA);
    MakeHome("b", kUidB);
    std::filesystem::create_directory(Path("canary"));
    WriteText(Path("canary/keep"), "SECRET");
    Chmod(Path("canary"), 0700);
    Chmod(Path("canary/keep"), 0600);
  }

  // users/<name> with its data folder and a 0600 bootstrap secret, all owned by uid.
  void MakeHome(const std::string& name, uid_t uid) {
    const std::string home = Path("users/" + name);
    std::filesystem::create_directories(home + "/AppData/Local/Corvanet");
    WriteText(home + "/AppData/Local/Corvanet/bootstrap.secret", "secret-of-" + name);
    Chmod(home + "/AppData/Local/Corvanet/bootstrap.secret", 0600);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      Chown(entry.path(), uid);
    }
    Chown(home, uid);
    Chmod(home, 0700);
  }

  std::string DataDir(const std::string& name) const {
    return Path("users/" + name + "/AppData/Local/Corvanet");
  }

  std::shared_ptr<Context> ContextOf(const std::string& subject, std::string controller = "") {
    system::SystemCfg cfg;
    cfg.multi_user = true;
    cfg.controller = controller.empty() ? "controller.test" : std::move(controller);
    base::Result<std::shared_ptr<Context>> made = NewContext(subject, cfg);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : nullptr;
  }

  void ExpectCanaryUnchanged() {
    EXPECT_EQ(List(Path("canary")), std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadText(Path("canary/keep")), "SECRET");
  }
};

}  // namespace cv::profshared::testing
