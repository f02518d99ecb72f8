#include "pkg/runtime/component/upgrade/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/utils/spawn/spawn_testing.h"

namespace cv::component::upgrade {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records each run as its argument count and HOME; fails when {out}.fail exists.
constexpr const char* kRecordingUpgrade =
    "echo \"run $# HOME=$HOME\" >> {out}\n"
    "[ -e {out}.fail ] && { echo 'disk full'; exit 2; }\n"
    "exit 0\n";

msg::Image MakeImage(std::string program, std::string version) {
  return {.program = std::move(program), .image = "", .version = std::move(version)};
}

msg::Request Software(msg::NullableList<msg::Image> images) {
  msg::Request request;
  request.software.emplace();
  request.software->images = std::move(images);
  return request;
}

class UpgradeComponentTest : public testing::ComponentTest {
 protected:
  void Make(std::string search_path) {
    driver_.reset();
    component_ = NewComponent(context_, std::move(search_path));
    driver_.emplace(component_);
    ASSERT_FALSE(component_->SetupAsync());
    ASSERT_FALSE(component_->StartAsync());
  }
  void TearDown() override { driver_.reset(); }
  void WriteVersionFile(const std::string& text) {
    std::filesystem::create_directories(StateDir());
    cryptography::testing::WriteWholeFile(StateDir() + "/version.json", text);
  }
  std::vector<std::string> Runs() {
    std::vector<std::string> lines;
    std::istringstream in(scripts_.Read());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(scripts_.Out());
    return lines;
  }
  std::string Run() const {
    const char* home = ::getenv("HOME");
    return std::string("run 0 HOME=") + (home == nullptr ? "" : home);
  }

  spawn::testing::ScriptDir scripts_;
  std::shared_ptr<Component> component_;
  std::optional<testing::Driver> driver_;
};

TEST_F(UpgradeComponentTest, RunsTheScriptForEveryRequestNamingAnotherVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> version_file;
    std::vector<msg::Request> requests;
    int want_runs;
  };
  const Case cases[] = {
      {"no file, a new version", std::nullopt, {Software({{MakeImage("os", "2.0")}})}, 1},
      {"no file, an empty version", std::nullopt, {Software({{MakeImage("os", "")}})}, 0},
      {"no os image",
       R"({"version":"1.0"})",
       {Software({{MakeImage("agent", "9.9")}}), Software(std::nullopt), msg::Request{}},
       0},
      {"the same version",
       R"({"version":"1.0","buildHost":"b"})",
       {Software({{MakeImage("os", "1.0")}})},
       0},
      {"a new version twice",
       R"({"version":"1.0"})",
       {Software({{MakeImage("os", "2.0")}}), Software({{MakeImage("os", "2.0")}})},
       2},
      {"the first os image counts",
       R"({"version":"1.0"})",
       {Software({{MakeImage("agent", "2.0"), MakeImage("os", "1.0"), MakeImage("os", "2.0")}})},
       0},
      {"an invalid file is an empty version",
       "{not json",
       {Software({{MakeImage("os", "")}}), Software({{MakeImage("os", "1.0")}})},
       1},
  };
  scripts_.Write("cv-upgrade.sh", kRecordingUpgrade);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StateDir() + "/version.json");
    if (c.version_file) WriteVersionFile(*c.version_file);
    Make(scripts_.Bin());
    for (const msg::Request& request : c.requests) driver_->Update(request);
    EXPECT_EQ(Runs(), std::vector<std::string>(static_cast<std::size_t>(c.want_runs), Run()));
  }
}

TEST_F(UpgradeComponentTest, LogsTheChangeAndTheOutcome) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> want_lines;  // "{bin}" for the script folder
  };
  const std::string bin = scripts_.Bin();
  const std::vector<std::string> change = {
      "Upgrade | INFO | OS version has changed",
      "Upgrade | INFO | Current version: 1.0, New version: 2.0"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> lines = change;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const Case cases[] = {
      {"success", [&] { scripts_.Write("cv-upgrade.sh", kRecordingUpgrade); },
       with({"Upgrade | DEBUG | # " + bin + "/cv-upgrade.sh"})},
      {"failure",
       [&] {
         scripts_.Write("cv-upgrade.sh", kRecordingUpgrade);
         std::ofstream(scripts_.Out("out.fail")).put('x');
       },
       with({"Upgrade | DEBUG | # " + bin + "/cv-upgrade.sh", "Upgrade | DEBUG | > disk full",
             "Upgrade | ERROR | error executing command: exit status 2"})},
      {"missing", [] {},
       with({"Upgrade | ERROR | Upgrade script 'cv-upgrade.sh' not found: exec: "
             "\"cv-upgrade.sh\": executable file not found in $PATH"})},
      {"planted in a folder writable by all",
       [&] {
         scripts_.Write("cv-upgrade.sh", kRecordingUpgrade);
         ::chmod(bin.c_str(), 0777);
       },
       with({"Upgrade | ERROR | Upgrade script 'cv-upgrade.sh' not found: " + bin +
             "/cv-upgrade.sh refused: " + bin + ": writable by group or others"})},
  };
  WriteVersionFile(R"({"version":"1.0"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin + "/cv-upgrade.sh");
    std::filesystem::remove(scripts_.Out("out.fail"));
    (void)Runs();
    ::chmod(bin.c_str(), 0755);
    c.plant();
    Make(bin);
    (void)lines_.Take();
    driver_->Update(Software({{MakeImage("os", "2.0")}}));
    std::vector<std::string> lines;
    for (std::string& line : lines_.Take()) {
      if (line.rfind("Upgrade |", 0) == 0) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.want_lines);
    if (std::string(c.name).starts_with("planted")) {
      EXPECT_THAT(Runs(), IsEmpty());
    }
  }
}

TEST_F(UpgradeComponentTest, ReportAddsTheOsImageBesideOthers) {
  WriteVersionFile(R"({"version":"1.0"})");
  Make("/nonexistent");
  msg::Report shared;
  shared.software.emplace();
  shared.software->images = {{MakeImage("agent", "3.1")}};
  const msg::Report report = driver_->Report(shared);
  ASSERT_TRUE(report.software && report.software->images);
  EXPECT_THAT(*report.software->images,
              ElementsAre(MakeImage("agent", "3.1"), MakeImage("os", "1.0")));
  const msg::Report alone = driver_->Report();
  ASSERT_TRUE(alone.software && alone.software->images);
  EXPECT_THAT(*alone.software->images, ElementsAre(MakeImage("os", "1.0")));
  EXPECT_EQ(driver_->Saves(), 0u);
}

}  // namespace
}  // namespace cv::component::upgrade
