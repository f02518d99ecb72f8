#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

using apitest::Called;
using apitest::kAnyCall;
using apitest::kNoCall;
using apitest::RouteRow;

base::Json UserRoutesFixture() {
  return base::Parse(R"({"profiles": [
      {"id": "p1", "name": "Office", "status": "Up", "isActive": true, "isInUse": true},
      {"id": "p2", "name": "Home"}],
      "settings": {"": {"launchPreset": {"mode": "resumeLastActive"},
                        "lastActiveProfileId": "gone"}}})")
      .value();
}

base::Json Settings(std::string_view text) { return base::Parse(text).value(); }

TEST(UserRoutesTest, SettingsPatch) {
  apitest::RouteServer server(UserRoutesFixture());
  struct Case {
    std::string body;
    int status;
    std::string message;  // of an error answer
    base::Json call;
    std::string stored;  // the settings read back afterwards
  };
  const std::string resume = R"({"launchPreset": {"mode": "resumeLastActive"},
      "lastActiveProfileId": "gone"})";
  const std::string specific = R"({"launchPreset": {"mode": "specificProfile",
      "profileId": "p2"}, "lastActiveProfileId": "gone"})";
  const Case cases[] = {
      {"", 422, "invalid JSON body", kNoCall, resume},
      {R"({"lastActiveProfileId": ""})", 400, "lastActiveProfileId is read-only", kNoCall, resume},
      {R"({"lastActiveProfileId": null, "extra": 1})", 200, "", kNoCall, resume},
      {R"({"launchPreset": {"mode": "specificProfile"}})", 400,
       "specific_profile requires profileId", kNoCall, resume},
      {R"({"launchPreset": {"mode": "Disconnected"}})", 400, "invalid launch preset mode", kNoCall,
       resume},
      {R"({"launchPreset": {"mode": "specificProfile", "profileId": "p9"}})", 404,
       "profile not found", Called("GetProfile", {{"profileId", "p9"}}), resume},
      {R"({"launchPreset": {"mode": "specificProfile", "profileId": " p2 "}})", 200, "",
       Called("GetProfile", {{"profileId", "p2"}}), specific},
      {R"({"launchPreset": {"profileId": "p1", "mode": "resumeLastActive"}})", 200, "", kNoCall,
       resume},
      {R"({"launchPreset": {"profileId": "p1"}})", 200, "", kNoCall, resume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = server.log().Calls().size();
    const apitest::HTTPAnswer answer = server.Call("PATCH", "/user/config", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.Json()["data"], Settings(c.stored));
    } else {
      EXPECT_EQ(answer.Json().value("message", ""), c.message);
    }
    if (c.call.is_null()) {
      EXPECT_EQ(server.log().Calls().size(), before);
    } else {
      base::Json last = server.log().Last();
      last.erase("subject");
      EXPECT_EQ(last, c.call);
    }
    EXPECT_EQ(server.Call("GET", "/user/config").Json()["data"], Settings(c.stored));
  }
}

TEST(UserRoutesTest, Lifecycle) {
  apitest::RouteServer server(UserRoutesFixture());
  const base::Json deactivate_p1_keep =
      Called("DeactivateProfile", {{"profileId", "p1"}, {"PreserveResumeCandidate", true}});
  const RouteRow rows[] = {
      // The stale last active id is dropped and nothing happens.
      {"POST", "/user/lifecycle/startup", "ignored", 200, "", "",
       Called("GetProfile", {{"profileId", "gone"}})},
      {"POST", "/user/lifecycle/shutdown", "", 200, "", "", deactivate_p1_keep},
      {"POST", "/user/lifecycle/shutdown", "", 200, "", "", Called("GetActiveProfile")},
      {"POST", "/profiles/p2/up", "", 200, "", "", kAnyCall},
      {"POST", "/user/lifecycle/shutdown", "", 200, "", "",
       Called("DeactivateProfile", {{"profileId", "p2"}, {"PreserveResumeCandidate", true}})},
      {"POST", "/user/lifecycle/startup", "", 200, "", "",
       Called("ActivateProfile", {{"profileId", "p2"}})},
      {"PATCH", "/user/config", R"({"launchPreset": {"mode": "disconnected"}})", 200, "", "",
       kNoCall},
      {"POST", "/user/lifecycle/startup", "", 200, "", "",
       Called("DeactivateProfile", {{"profileId", "p2"}, {"PreserveResumeCandidate", false}})},
      {"POST", "/user/lifecycle/startup", "", 200, "", "", Called("GetActiveProfile")},
      {"PATCH", "/user/config", R"({"launchPreset": {"mode": "specificProfile",
          "profileId": "p1"}})",
       200, "", "", kAnyCall},
      {"DELETE", "/profiles/p1?forceLocal=1", "", 204, "", "", kAnyCall},
      {"POST", "/user/lifecycle/startup", "", 404, "profile_not_found", "profile not found",
       Called("GetProfile", {{"profileId", "p1"}})},
  };
  apitest::RunRouteRows(server, rows);
}

// The answers of the lifecycle: the loaded mode, the action and the profile that changed.
TEST(UserRoutesTest, LifecycleAnswers) {
  apitest::RouteServer server(UserRoutesFixture());
  const base::Json stale = server.Call("POST", "/user/lifecycle/startup").Json()["data"];
  EXPECT_EQ(stale, Settings(R"({"mode": "resumeLastActive", "action": "noop"})"));
  EXPECT_FALSE(server.Call("GET", "/user/config").Json()["data"].contains("lastActiveProfileId"));

  const base::Json down = server.Call("POST", "/user/lifecycle/shutdown").Json()["data"];
  EXPECT_EQ(down["action"], "deactivated");
  EXPECT_EQ(down["profile"]["id"], "p1");
  EXPECT_EQ(server.Call("POST", "/user/lifecycle/shutdown").Json()["data"],
            Settings(R"({"mode": "resumeLastActive", "action": "noop"})"));
}

}  // namespace
}  // namespace cv::api
