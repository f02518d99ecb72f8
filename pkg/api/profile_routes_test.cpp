#include <gtest/gtest.h>

#include "base/json.h"
#include "pkg/api/errors.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

using apitest::Called;
using apitest::kNoCall;
using apitest::RouteRow;

base::Json ProfileRoutesFixture() {
  return base::Parse(R"({"profiles": [
      {"id": "p1", "name": "Office", "status": "Up", "isActive": true, "isInUse": true},
      {"id": "p2", "name": "Home"}]})")
      .value();
}

TEST(ProfileRoutesTest, Table) {
  apitest::RouteServer server(ProfileRoutesFixture());
  const base::Json p1 = {{"profileId", "p1"}};
  const base::Json p2 = {{"profileId", "p2"}};
  const RouteRow rows[] = {
      {"GET", "/agent/info", "", 200, "", "", Called("GetAgentInfo")},
      {"GET", "/agent/stats", "", 200, "", "", Called("GetAgentStats")},
      {"GET", "/used-profile", "", 200, "", "", Called("GetUsedProfile")},
      {"POST", "/used-profile/unuse", "not json", 204, "", "", Called("ClearUsedProfile")},
      {"GET", "/active-profile", "", 200, "", "", Called("GetActiveProfile")},
      {"GET", "/standby-profile?controller=%20ctl.example%20&controller=other", "", 200, "", "",
       Called("GetStandbyProfile", {{"controller", "ctl.example"}})},
      {"POST", "/reset", "{", 204, "", "", Called("Reset")},
      {"GET", "/profiles", "", 200, "", "", Called("ListProfiles")},
      // A blank name names no profile: never the list, whose first entry a caller could take.
      {"GET", "/profiles?name=%20%20", "", 400, "invalid_argument",
       "profile name must not be empty", kNoCall},
      {"GET", "/profiles?name=", "", 400, "invalid_argument", "profile name must not be empty",
       kNoCall},
      {"GET", "/profiles?name=+&name=Office", "", 400, "invalid_argument",
       "profile name must not be empty", kNoCall},
      {"GET", "/profiles?name=Office&name=Home", "", 200, "", "",
       Called("GetProfileByName", {{"name", "Office"}})},
      {"GET", "/profiles?name=Nobody", "", 404, "profile_not_found", "profile not found",
       Called("GetProfileByName", {{"name", "Nobody"}})},
      {"GET", "/profiles/p9", "", 404, "profile_not_found", "profile not found",
       Called("GetProfile", {{"profileId", "p9"}})},
      {"PATCH", "/profiles/p1", "", 200, "", "",
       Called("UpdateProfile", {{"profileId", "p1"}, {"update", base::Json::object()}})},
      {"PATCH", "/profiles/p1", R"({"name": "   "})", 400, "invalid_argument",
       "profile name must not be empty",
       Called("UpdateProfile", {{"profileId", "p1"}, {"update", {{"name", "   "}}}})},
      {"PATCH", "/profiles/p1", R"({"name": "Home"})", 409, "profile_name_conflict",
       "profile name already exists", apitest::kAnyCall},
      {"PATCH", "/profiles/p1", R"({"name": "x", "color": 1})", 422, "invalid_argument",
       "invalid JSON body", kNoCall},
      {"PATCH", "/profiles/p1", R"({"name": 5})", 422, "invalid_argument", "invalid JSON body",
       kNoCall},
      {"PATCH", "/profiles/p1", R"({"name": "Work"} trailing)", 200, "", "", apitest::kAnyCall},
      {"DELETE", "/profiles/p2?forceLocal=yes", "", 422, "invalid_argument",
       "forceLocal must be a boolean", kNoCall},
      {"GET", "/profiles/p2", "", 200, "", "", Called("GetProfile", p2)},
      {"POST", "/profiles/p2/up", "", 200, "", "", Called("ActivateProfile", p2)},
      {"POST", "/profiles/p2/down", "", 200, "", "",
       Called("DeactivateProfile", {{"profileId", "p2"}, {"PreserveResumeCandidate", false}})},
      {"POST", "/profiles/p2/unregister", "", 200, "", "", Called("UnregisterProfile", p2)},
      {"DELETE", "/profiles/p2?forceLocal=%20", "", 204, "", "",
       Called("DeleteProfile", {{"profileId", "p2"}, {"ForceLocal", false}})},
      {"DELETE", "/profiles/p1?forceLocal=True&forceLocal=0", "", 204, "", "",
       Called("DeleteProfile", {{"profileId", "p1"}, {"ForceLocal", true}})},
      {"GET", "/used-profile", "", 404, "no_profile_in_use", "no profile in use",
       apitest::kAnyCall},
      {"GET", "/active-profile", "", 404, "no_active_profile", "no active profile",
       apitest::kAnyCall},
  };
  apitest::RunRouteRows(server, rows);
}

// The name lookup answers a list of the one full profile, the plain listing the list of briefs;
// the standby profile is not to be cached, its failure carries no such header.
TEST(ProfileRoutesTest, AnswerShapes) {
  apitest::RouteServer server(ProfileRoutesFixture());
  const base::Json by_name = server.Call("GET", "/profiles?name=Office").Json();
  ASSERT_EQ(by_name["data"].size(), 1u);
  EXPECT_EQ(by_name["data"][0]["name"], "Office");
  EXPECT_TRUE(by_name["data"][0].contains("uplink"));  // a Profile, not a brief
  const base::Json briefs = server.Call("GET", "/profiles").Json();
  ASSERT_EQ(briefs["data"].size(), 2u);
  EXPECT_TRUE(briefs["data"][0].contains("isRegistered"));
  EXPECT_FALSE(briefs["data"][0].contains("uplink"));

  EXPECT_EQ(server.Call("GET", "/standby-profile").headers["cache-control"], "no-store");
  server.fake()->Fail("GetStandbyProfile", ErrNotApplicable);
  const apitest::HTTPAnswer refused = server.Call("GET", "/standby-profile?controller=x");
  EXPECT_EQ(refused.status, 501);
  EXPECT_EQ(refused.headers.count("cache-control"), 0u);
}

}  // namespace
}  // namespace cv::api
