#include "pkg/runtime/component/wlan/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/chan.h"
#include "base/strings.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/cryptography/keys.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"
#include "pkg/utils/spawn/spawn_testing.h"

namespace cv::component::wlan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kPassPhrase = "correct horse";

connectivity::ResolvedPolicySnapshot Policy(bool served_wlan_wanted) {
  connectivity::ResolvedPolicySnapshot snapshot;
  snapshot.local_networks.push_back(
      {.network_id = "lan", .network_type = "served-lan", .intent = {.permanent_route = true}});
  snapshot.local_networks.push_back({.network_id = "wifi",
                                     .network_type = "served-wlan",
                                     .intent = {.remote_request = served_wlan_wanted}});
  return snapshot;
}

// The apply script records its whole environment as exec gave it, the reset script a word;
// a file {out}.fail makes the apply script fail after printing the pass phrase.
constexpr const char* kApply =
    "printf 'apply ' >> {out}; tr '\\0' '|' < /proc/$$/environ >> {out}; echo >> {out}\n"
    "[ -e {out}.fail ] && { echo \"cannot set $CV_WLAN_WPA_PSK\"; exit 1; }\n"
    "exit 0\n";
constexpr const char* kReset = "echo reset >> {out}\n";

class WlanComponentTest : public testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    if (!cryptography::testing::HavePythonCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with the cryptography module is missing";
    }
    Register();
    context_->connectivity.Fill(connectivity_);
    scripts_.Write(std::string(kApplyScript), kApply);
    scripts_.Write(std::string(kResetScript), kReset);
  }
  void TearDown() override {
    if (component_) component_->StopAsync();
    driver_.reset();
  }

  // Registers the node with a fresh admin key, so that it has an organization cipher.
  void Register() {
    base::Bytes admin_key(32);
    for (std::size_t i = 0; i < admin_key.size(); ++i) admin_key[i] = static_cast<std::uint8_t>(i);
    const testsupport::ShellResult r = cryptography::testing::RunControllerEncrypt(
        context_->identity_keys->PublicKey().Hex() + " " + context_->manifest.serial +
        " adminKey " + base::HexLower(admin_key));
    ASSERT_EQ(r.exit_code, 0);
    msg::Product product;
    product.vendor_id = "corva";
    ASSERT_FALSE(context_->registration().MarkRegistered(
        {"org-1", "Org"}, base::Base64Encode(cryptography::testing::HexToBytes(r.output)),
        product));
    cipher_ = context_->registration().NodeOrganizationCipher();
    ASSERT_TRUE(cipher_);
  }
  std::string Sealed(const std::string& psk) const {
    base::Result<base::Bytes> sealed = cipher_->EncryptWlanPassword(psk);
    EXPECT_TRUE(sealed.ok());
    return base::Base64Encode(sealed.value_or(base::Bytes{}));
  }
  msg::Request Wlan(std::string ssid, std::string country, std::string mode,
                    std::string psk = kPassPhrase) const {
    msg::Request request;
    request.wlan = msg::WlanRequest{.ssid = std::move(ssid),
                                    .country_code = std::move(country),
                                    .enc_wpa_psk = Sealed(psk),
                                    .activation_mode = std::move(mode)};
    return request;
  }

  void Make(std::string search_path = "") {
    if (component_) component_->StopAsync();
    driver_.reset();
    (void)Runs();
    component_ = NewComponent(context_, search_path.empty() ? scripts_.Bin() : search_path);
    driver_.emplace(component_);
    ASSERT_FALSE(component_->SetupAsync());
  }
  void MakeAndStart() {
    Make();
    ASSERT_FALSE(component_->StartAsync());
  }
  // The script runs since the last call: "apply" or "reset".
  std::vector<std::string> Runs() {
    std::vector<std::string> words;
    std::istringstream in(scripts_.Read());
    for (std::string line; std::getline(in, line);) words.push_back(line.substr(0, line.find(' ')));
    std::filesystem::remove(scripts_.Out());
    return words;
  }
  std::string StateFile() const { return StateDir() + "/wlan.json"; }

  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<const cryptography::OrganizationCipher> cipher_;
  spawn::testing::ScriptDir scripts_;
  std::shared_ptr<Component> component_;
  std::optional<testing::Driver> driver_;
};

TEST_F(WlanComponentTest, StartNeedsTheConnectivityService) {
  context_->connectivity.ClearIfMine(connectivity_);
  Make();
  EXPECT_EQ(component_->StartAsync().Message(),
            "Starting failed: connectivity service is unavailable");
  context_->connectivity.Fill(connectivity_);
  connectivity_->CloseAll();
  Make();
  EXPECT_EQ(component_->StartAsync().Message(),
            "Starting failed: connectivity snapshot subscription closed before initial event");
  EXPECT_THAT(connectivity_->Unsubscribed(), ElementsAre(1));
}

TEST_F(WlanComponentTest, ScriptRunsFollowTheSettings) {
  struct Step {
    std::string what;  // "request", "policy on", "policy off", "restart"
    msg::Request request{};
    std::vector<std::string> want_runs;
    std::size_t want_saves;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  msg::Request null_keys;
  null_keys.owner = msg::OwnerRequest{.email = "", .public_keys = std::nullopt};
  msg::Request empty_keys;
  empty_keys.owner = msg::OwnerRequest{.email = "", .public_keys = std::vector<std::string>{}};
  const msg::Request always = Wlan("home", "DE", "always");
  const Case cases[] = {
      {"the same section again runs nothing",
       {{"request", always, {"apply"}, 1}, {"request", always, {}, 0}, {"request", {}, {}, 0}}},
      {"an owner with a null key list counts as a change every time",
       {{"request", always, {"apply"}, 1},
        {"request", null_keys, {"apply"}, 1},
        {"request", null_keys, {"apply"}, 1},
        {"request", empty_keys, {}, 0}}},
      {"policy mode follows the served wireless network",
       {{"request", Wlan("home", "DE", "policy"), {"reset"}, 1},
        {"policy on", {}, {"apply"}, 1},
        {"policy on", {}, {}, 0},
        {"policy off", {}, {"reset"}, 1},
        {"policy off", {}, {}, 0}}},
      {"an empty country code never applies",
       {{"request", Wlan("home", "", "always"), {"reset"}, 1},
        {"restart", {}, {"reset", "reset"}, 0},
        {"request", Wlan("home2", "", "always"), {"reset"}, 1}}},
      {"an unknown mode resets", {{"request", Wlan("home", "DE", "sometimes"), {"reset"}, 1}}},
      {"a pass phrase that does not open resets",
       {{"request", always, {"apply"}, 1},
        {"request",
         [] {
           msg::Request r;
           r.wlan = msg::WlanRequest{.ssid = "home",
                                     .country_code = "DE",
                                     .enc_wpa_psk = "AAAA",
                                     .activation_mode = "always"};
           return r;
         }(),
         {"reset"},
         1}}},
      {"a restart applies again",
       {{"request", always, {"apply"}, 1}, {"restart", {}, {"reset", "apply"}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(StateFile());
    connectivity_->Set(Policy(false));
    MakeAndStart();
    // A fresh start with nothing stored switches the network off.
    EXPECT_THAT(Runs(), ElementsAre("reset"));
    (void)driver_->Saves();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      if (step.what == "request") {
        driver_->Update(step.request);
      } else if (step.what == "restart") {
        component_->StopAsync();
        ASSERT_FALSE(component_->StartAsync());
      } else {
        connectivity_->Set(Policy(step.what == "policy on"));
        // The change reaches the loop as a post; a report after it runs after the reaction.
        (void)driver_->Report();
      }
      EXPECT_EQ(Runs(), step.want_runs);
      EXPECT_EQ(driver_->Saves(), step.want_saves);
    }
  }
}

TEST_F(WlanComponentTest, ApplyScriptSeesExactlyTheThreeVariables) {
  MakeAndStart();
  (void)Runs();
  driver_->Update(Wlan("home net", "DE", ""));
  EXPECT_EQ(scripts_.Read(),
            "apply CV_WLAN_SSID=home net|CV_WLAN_WPA_PSK=correct horse|CV_WLAN_COUNTRY_CODE=DE|\n");
}

TEST_F(WlanComponentTest, LogsTheModeAndHidesThePassPhrase) {
  MakeAndStart();
  (void)lines_.Take();
  driver_->Update(Wlan("home", "DE", "some\"mode"));
  EXPECT_THAT(lines_.Matching("activation mode"),
              ElementsAre("WLAN | WARN | Unknown WLAN activation mode \"some\\\"mode\""));
  std::ofstream(scripts_.Out("out.fail")).put('x');
  driver_->Update(Wlan("home", "DE", "always"));
  std::vector<std::string> script_lines;
  for (std::string& line : lines_.Matching("WLAN |")) {
    if (line.find("| State ") == std::string::npos) script_lines.push_back(std::move(line));
  }
  EXPECT_THAT(
      script_lines,
      ElementsAre("WLAN | INFO | Enabling WLAN with SSID 'home'", "WLAN | DEBUG | > cannot set ***",
                  "WLAN | ERROR | error executing wlan apply script: exit status 1"));
  EXPECT_EQ(cryptography::testing::ReadWholeFile(StateFile()).find(kPassPhrase), std::string::npos);
}

TEST_F(WlanComponentTest, PlantedScriptsDoNotRun) {
  ::chmod(scripts_.Bin().c_str(), 0777);
  MakeAndStart();
  driver_->Update(Wlan("home", "DE", "always"));
  component_->StopAsync();
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_THAT(lines_.Matching("No WLAN apply script"),
              ElementsAre("WLAN | WARN | No WLAN apply script 'cv-wlan-apply.sh' available"));
}

TEST_F(WlanComponentTest, OwnerCopiesOpenWithTheOwnersKeys) {
  base::Result<cryptography::KeyPair> owner = cryptography::GenerateKeyPair();
  ASSERT_TRUE(owner.ok());
  MakeAndStart();
  msg::Request request = Wlan("home", "DE", "always");
  request.owner = msg::OwnerRequest{
      .email = "ann@example.com",
      .public_keys = std::vector<std::string>{"not base64!", owner->PublicKey().Base64()}};
  (void)lines_.Take();
  driver_->Update(request);
  EXPECT_THAT(lines_.Matching("owner key"),
              ElementsAre("WLAN | ERROR | decode owner key 0 failed"));
  msg::Report report = driver_->Report();
  ASSERT_TRUE(report.wlan && report.wlan->owner_enc_wpa_psk);
  ASSERT_EQ(report.wlan->owner_enc_wpa_psk->size(), 1u);
  const msg::OwnerEncWPAPSK copy = report.wlan->owner_enc_wpa_psk->front();
  EXPECT_EQ(copy.public_key, owner->PublicKey().Base64());
  ASSERT_TRUE(report.owner && report.owner->public_keys);
  EXPECT_THAT(*report.owner->public_keys, ElementsAre("not base64!", owner->PublicKey().Base64()));

  base::Result<base::Bytes> sealed = base::Base64Decode(copy.enc_wpa_psk);
  ASSERT_TRUE(sealed.ok());
  const testsupport::ShellResult opened = cryptography::testing::RunUserDecrypt(
      owner->PrivateKey().Hex() + " " + context_->identity_keys->PublicKey().Hex() + " " +
      context_->manifest.serial + " ann@example.com wlanPassword " + base::HexLower(*sealed));
  EXPECT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.output, std::string(kPassPhrase) + "\n");

  // A restart seals again with new nonces, which is a change.
  (void)driver_->Saves();
  component_->StopAsync();
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(driver_->Saves(), 1u);
  const msg::Report again = driver_->Report();
  ASSERT_TRUE(again.wlan && again.wlan->owner_enc_wpa_psk);
  ASSERT_EQ(again.wlan->owner_enc_wpa_psk->size(), 1u);
  EXPECT_NE(again.wlan->owner_enc_wpa_psk->front().enc_wpa_psk, copy.enc_wpa_psk);
}

}  // namespace
}  // namespace cv::component::wlan
