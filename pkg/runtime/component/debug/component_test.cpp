#include "pkg/runtime/component/debug/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/utils/spawn/spawn_testing.h"

namespace cv::component::debug {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A recording nft: one line of arguments joined by "|" per run; "delete table" fails like nft
// when no table was added; a file fail-VERB-OBJECT makes that step fail.
constexpr const char* kRecordingNft =
    "printf '%s|' \"$@\" >> {out}; echo >> {out}\n"
    "[ -e {out}.fail-$1-$2 ] && { echo \"Error: could not process rule\"; exit 1; }\n"
    "case \"$1 $2\" in\n"
    "  'add table') touch {out}.table ;;\n"
    "  'delete table') [ -e {out}.table ] || { echo 'Error: Could not process rule: No such file "
    "or directory' >&2; exit 1; }; rm {out}.table ;;\n"
    "esac\n";

constexpr const char* kAdd1 = "add|table|inet|prevent_direct_link|";
constexpr const char* kAdd2 =
    "add|chain|inet|prevent_direct_link|input|{ type filter hook input priority 0 ; }|";
constexpr const char* kAdd3 = "add|rule|inet|prevent_direct_link|input|udp|dport|51820|drop|";
constexpr const char* kDelete = "delete|table|inet|prevent_direct_link|";

msg::Request Switch(bool on) {
  msg::Request request;
  request.debug = msg::DebugRequest{.prevent_direct_link = on};
  return request;
}

class DebugComponentTest : public testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 51820, {},
                                         runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    scripts_.Write("nft", kRecordingNft);
  }
  void TearDown() override { driver_.reset(); }

  void Make(std::string search_path) {
    if (component_) component_->StopAsync();
    driver_.reset();
    component_ = NewComponent(context_, std::move(search_path));
    driver_.emplace(component_);
    ASSERT_FALSE(component_->SetupAsync());
    ASSERT_FALSE(component_->StartAsync());
  }
  // The nft runs since the last call.
  std::vector<std::string> Runs() {
    std::vector<std::string> lines;
    std::istringstream in(scripts_.Read());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(scripts_.Out());
    return lines;
  }
  std::string StateFile() const { return StateDir() + "/debug.json"; }
  std::string Stored() const { return cryptography::testing::ReadWholeFile(StateFile()); }

  spawn::testing::ScriptDir scripts_;
  std::shared_ptr<Component> component_;
  std::optional<testing::Driver> driver_;
};

TEST_F(DebugComponentTest, SwitchOnMakesTheRuleAndOffRemovesIt) {
  Make(scripts_.Bin());
  // Start with nothing stored: off, and no table to remove.
  EXPECT_THAT(Runs(), ElementsAre(kDelete));
  EXPECT_THAT(lines_.Matching("does not exist"),
              ElementsAre("Debug | DEBUG | Prevent direct link table does not exist"));
  driver_->Saves();

  driver_->Update(Switch(true));
  EXPECT_THAT(Runs(), ElementsAre(kAdd1, kAdd2, kAdd3));
  EXPECT_EQ(Stored(), R"({"preventDirectLink":true})");
  EXPECT_EQ(driver_->Saves(), 1u);
  ASSERT_TRUE(driver_->Report().debug);
  EXPECT_TRUE(driver_->Report().debug->prevent_direct_link);

  // The same value again changes nothing.
  driver_->Update(Switch(true));
  driver_->Update(msg::Request{});
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_EQ(driver_->Saves(), 0u);

  driver_->Update(Switch(false));
  EXPECT_THAT(Runs(), ElementsAre(kDelete));
  EXPECT_EQ(Stored(), R"({"preventDirectLink":false})");
  EXPECT_FALSE(driver_->Report().debug);
}

TEST_F(DebugComponentTest, RestartAppliesTheStoredSwitchAndStopKeepsIt) {
  Make(scripts_.Bin());
  driver_->Update(Switch(true));
  (void)Runs();
  component_->StopAsync();
  EXPECT_THAT(Runs(), ElementsAre(kDelete));
  EXPECT_EQ(Stored(), R"({"preventDirectLink":true})");
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_THAT(Runs(), ElementsAre(kAdd1, kAdd2, kAdd3));
  // A new component over the stored file does the same.
  Make(scripts_.Bin());
  EXPECT_THAT(Runs(), ElementsAre(kDelete, kAdd1, kAdd2, kAdd3));
  EXPECT_TRUE(driver_->Report().debug);
}

TEST_F(DebugComponentTest, AFailedStepKeepsTheOldValue) {
  Make(scripts_.Bin());
  (void)Runs();
  (void)lines_.Take();
  std::ofstream(scripts_.Out("out.fail-add-chain")).put('x');
  driver_->Update(Switch(true));
  EXPECT_THAT(Runs(), ElementsAre(kAdd1, kAdd2));
  EXPECT_EQ(Stored(), R"({"preventDirectLink":false})");
  EXPECT_FALSE(driver_->Report().debug);
  EXPECT_THAT(lines_.Matching("> Error"),
              ElementsAre("Debug | DEBUG | > Error: could not process rule"));
}

TEST_F(DebugComponentTest, MissingOrPlantedNftLeavesTheSwitchOff) {
  struct Case {
    const char* name;
    std::string search_path;
    mode_t bin_mode;
    std::string want_warning;
  };
  const Case cases[] = {
      {"no nft", "/nonexistent", 0755,
       "Debug | WARN | 'nft' command not available: exec: \"nft\": executable file not found in "
       "$PATH"},
      {"planted in a folder writable by all", scripts_.Bin(), 0777,
       "Debug | WARN | 'nft' command not available: " + scripts_.Bin() +
           "/nft refused: " + scripts_.Bin() + ": writable by group or others"},
      {"planted in a group-writable folder", scripts_.Bin(), 0775,
       "Debug | WARN | 'nft' command not available: " + scripts_.Bin() +
           "/nft refused: " + scripts_.Bin() + ": writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StateFile());
    ::chmod(scripts_.Bin().c_str(), c.bin_mode);
    Make(c.search_path);
    (void)lines_.Take();
    driver_->Update(Switch(true));
    EXPECT_THAT(lines_.Matching("not available"), ElementsAre(c.want_warning));
    EXPECT_EQ(Stored(), R"({"preventDirectLink":false})");
    EXPECT_FALSE(driver_->Report().debug);
    EXPECT_THAT(Runs(), IsEmpty()) << "the planted nft ran";
  }
}

}  // namespace
}  // namespace cv::component::debug
