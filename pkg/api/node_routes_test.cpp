#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

using apitest::Called;
using apitest::kAnyCall;
using apitest::kNoCall;
using apitest::RouteRow;

base::Json NodeRoutesFixture(bool faces) {
  base::Json fixture = base::Parse(R"({"nodes": 120, "profiles": [
      {"id": "p1", "name": "Office", "serial": "own1", "status": "Up", "isActive": true}],
      "targetInventory": {"devices": [{}, {}, {}]},
      "localInventory": {"devices": [{}, {}, {}]},
      "targets": [{"id": "t1", "label": "Printer", "node": "n001", "destination": "host:prn"}]})")
                           .value();
  fixture["faces"] = faces;
  return fixture;
}

TEST(NodeRoutesTest, Table) {
  apitest::RouteServer server(NodeRoutesFixture(true));
  const std::string devices = "/profiles/p1/nodes/self/connectivity-targets/t1/devices";
  const base::Json target_call = {{"profileId", "p1"}, {"serial", "own1"}, {"targetId", "t1"}};
  auto target_page = [&](std::int64_t offset, std::int64_t limit) {
    base::Json args = target_call;
    args["offset"] = offset;
    args["limit"] = limit;
    return Called("GetProfileTargetInventoryDevices", args);
  };
  const std::string kLimitRange = "limit must be an integer from 1 to 200";
  const std::string kOffsetRange = "offset must be an integer from 0 to 9223372036854775807";
  const RouteRow rows[] = {
      {"GET", "/profiles/p1/nodes/self", "", 200, "", "",
       Called("GetProfileThisNode", {{"profileId", "p1"}})},
      {"GET", "/profiles/p1/nodes/n005", "", 200, "", "",
       Called("GetProfileNode", {{"profileId", "p1"}, {"serial", "n005"}})},
      {"GET", "/profiles/p1/nodes/Self", "", 404, "not_found", "node lifecycle entry not found",
       Called("GetProfileNode", {{"profileId", "p1"}, {"serial", "Self"}})},
      {"PATCH", "/profiles/p1/nodes/self", R"({"isFavorite": true, "other": 1})", 200, "", "",
       Called("UpdateProfileNodeFavoriteStatus",
              {{"profileId", "p1"}, {"serial", "own1"}, {"favorite", true}})},
      {"PATCH", "/profiles/p1/nodes/n001", "", 400, "invalid_argument", "missing isFavorite",
       kNoCall},
      {"PATCH", "/profiles/p1/nodes/n001", R"({"isFavorite": null})", 400, "invalid_argument",
       "missing isFavorite", kNoCall},
      {"PATCH", "/profiles/p1/nodes/n001", R"({"isFavorite": "yes"})", 422, "invalid_argument",
       "invalid JSON body", kNoCall},
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets", R"({"selectedTargetIds": []})", 200,
       "", "",
       Called(
           "ReplaceProfileNodeConnectivityTargets",
           {{"profileId", "p1"}, {"serial", "own1"}, {"selectedTargetIds", base::Json::array()}})},
      {"PUT", "/profiles/p1/nodes/n002/connectivity-targets", R"({"selectedTargetIds": ["a"]})",
       200, "", "",
       Called("ReplaceProfileNodeConnectivityTargets",
              {{"profileId", "p1"}, {"serial", "n002"}, {"selectedTargetIds", {"a"}}})},
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets", "{}", 422, "invalid_argument",
       "required field \"selectedTargetIds\" is missing", kNoCall},
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets",
       R"({"selectedTargetIds": []} {"selectedTargetIds": []})", 422, "invalid_argument",
       "invalid JSON body: request body must contain exactly one JSON value", kNoCall},
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets", R"({"selected": []})", 422,
       "invalid_argument", "invalid JSON body: unknown field \"selected\"", kNoCall},
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets", "", 422, "invalid_argument",
       "invalid JSON body: EOF", kNoCall},
      {"GET", devices + "?offset=1&limit=2", "", 200, "", "", target_page(1, 2)},
      {"GET", devices, "", 200, "", "", target_page(0, 50)},
      {"GET", devices + "?limit=0", "", 400, "invalid_request", kLimitRange, kNoCall},
      {"GET", devices + "?limit=201", "", 400, "invalid_request", kLimitRange, kNoCall},
      {"GET", devices + "?offset=-1", "", 400, "invalid_request", kOffsetRange, kNoCall},
      {"GET", devices + "?offset=05", "", 400, "invalid_request", kOffsetRange, kNoCall},
      {"GET", devices + "?offset=%2B5", "", 400, "invalid_request", kOffsetRange, kNoCall},
      {"GET", devices + "?offset=1&offset=2", "", 400, "invalid_request",
       "offset must be one integer", kNoCall},
      {"GET", devices + "?offset=", "", 400, "invalid_request", "offset must be one integer",
       kNoCall},
      {"GET", devices + "?limit=0&offset=-1", "", 400, "invalid_request", kOffsetRange, kNoCall},
      {"GET", "/profiles/p1/network-inventory/devices", "", 200, "", "",
       Called("ListProfileLocalNetworkInventoryDevices",
              {{"profileId", "p1"}, {"offset", 0}, {"limit", 200}})},
      {"GET", "/profiles/p1/connectivity-targets", "", 200, "", "",
       Called("GetProfileConnectivityTargets", {{"profileId", "p1"}})},
      {"POST", "/profiles/p1/connectivity-targets", R"({"peers": []})", 422, "invalid_argument",
       "deprecated field \"peers\" is not accepted; use selection.selectedTargetIds", kNoCall},
      {"POST", "/profiles/p1/connectivity-targets", R"({"modes": {}, "mode": 1})", 422,
       "invalid_argument",
       "deprecated field \"modes\" is not accepted; use selection.selectedTargetIds", kNoCall},
      {"POST", "/profiles/p1/connectivity-targets", R"({"selection": {"picked": []}})", 422,
       "invalid_argument", "invalid JSON body: unknown field \"picked\"", kNoCall},
      {"POST", "/profiles/p1/connectivity-targets", R"({"selection": null})", 422,
       "invalid_argument", "required field \"selection\" is missing", kNoCall},
      {"POST", "/profiles/p1/connectivity-targets", R"({"selection": {}})", 200, "", "",
       Called("SetProfileConnectivityTargets",
              {{"profileId", "p1"}, {"selectedTargetIds", base::Json::array()}})},
      {"POST", "/profiles/p1/networks", R"({"network": "eth0"})", 422, "invalid_argument",
       "deprecated field \"network\" is not accepted; use \"ifName\"", kNoCall},
      {"POST", "/profiles/p1/networks", R"({"ifName": "10.0.0.0/24"})", 422, "invalid_argument",
       "network attachment requires an interface name", kNoCall},
      {"POST", "/profiles/p1/networks", R"({"ifName": "  "})", 422, "invalid_argument",
       "required field \"ifName\" is missing", kNoCall},
      {"POST", "/profiles/p1/networks", R"({"ifName": "Office LAN", "type": "lan"})", 204, "", "",
       Called("AttachProfileNetwork", {{"profileId", "p1"},
                                       {"ifName", "Office LAN"},
                                       {"type", "lan"},
                                       {"name", ""},
                                       {"source", "user"}})},
      {"DELETE", "/profiles/p1/networks/discovered", "", 404, "network_not_found",
       "network not found",
       Called("DetachProfileNetwork", {{"profileId", "p1"}, {"networkId", "discovered"}})},
      {"GET", "/profiles/p1/networks/discovered", "", 200, "", "",
       Called("GetProfileDiscoveredNetworks", {{"profileId", "p1"}})},
      {"GET", "/profiles/p1/networks/attached", "", 200, "", "",
       Called("GetProfileAttachedNetworks", {{"profileId", "p1"}})},
      {"GET", "/profiles/p9/networks/attached", "", 404, "profile_not_found", "profile not found",
       kAnyCall},
  };
  apitest::RunRouteRows(server, rows);
}

// Without the optional faces the routes that need them answer 501, the target routes after the
// own node was looked up.
TEST(NodeRoutesTest, MissingFaces) {
  apitest::RouteServer server(NodeRoutesFixture(false));
  const RouteRow rows[] = {
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets", R"({"selectedTargetIds": []})", 501,
       "not_supported", "not yet supported", Called("GetProfileThisNode", {{"profileId", "p1"}})},
      {"GET", "/profiles/p1/nodes/self/connectivity-targets/t1/devices", "", 501, "not_supported",
       "not yet supported", Called("GetProfileThisNode", {{"profileId", "p1"}})},
      {"GET", "/profiles/p1/network-inventory/devices", "", 501, "not_supported",
       "not yet supported", kNoCall},
      {"GET", "/profiles/p1/network-inventory/devices?limit=0", "", 400, "invalid_request",
       "limit must be an integer from 1 to 200", kNoCall},
  };
  apitest::RunRouteRows(server, rows);
}

// Pages of 120 nodes: the page record, the links of the neighbouring pages with the query's
// other parameters kept and its keys sorted, no link on the last page, and the entity tag.
TEST(NodeRoutesTest, NodeListPaging) {
  apitest::RouteServer server(NodeRoutesFixture(true));
  const apitest::HTTPAnswer first =
      server.Call("GET", "/profiles/p1/nodes?q=node&offset=60&limit=50&zeta=a+b");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Json()["page"], base::Parse(R"({"offset": 60, "limit": 50, "total": 120,
      "nextOffset": 110, "hasMore": true})")
                                      .value());
  EXPECT_EQ(first.Json()["data"].size(), 50u);
  EXPECT_EQ(first.headers.at("link"),
            "</api/v1/profiles/p1/nodes?limit=50&offset=110&q=node&zeta=a+b>; rel=\"next\", "
            "</api/v1/profiles/p1/nodes?limit=50&offset=10&q=node&zeta=a+b>; rel=\"prev\"");
  const std::string etag = first.headers.at("etag");
  EXPECT_EQ(etag, "W/\"nodes-1\"");

  const apitest::HTTPAnswer last = server.Call("GET", "/profiles/p1/nodes?offset=100");
  EXPECT_EQ(last.Json()["data"].size(), 20u);
  EXPECT_EQ(last.headers.count("link"), 0u);

  const apitest::HTTPAnswer same =
      server.Call("GET", "/profiles/p1/nodes", "", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.headers.count("etag"), 0u);
  EXPECT_EQ(
      server.Call("GET", "/profiles/p1/nodes", "", {{"If-None-Match", etag.substr(2)}}).status,
      200);

  // Unparsable numbers and words take the defaults.
  EXPECT_EQ(server.Call("GET", "/profiles/p1/nodes?limit=ten&favorites=maybe&offset=+7").status,
            200);
  EXPECT_EQ(server.log().Last()["args"],
            base::Parse(R"({"profileId": "p1", "search": "", "favorites": false, "offset": 0,
                "limit": 50})")
                .value());
  EXPECT_EQ(server.Call("GET", "/profiles/p1/nodes?offset=%2B7&favorites=T&q=+x+").status, 200);
  EXPECT_EQ(server.log().Last()["args"],
            base::Parse(R"({"profileId": "p1", "search": "x", "favorites": true, "offset": 7,
                "limit": 50})")
                .value());
}

// The selection comes back in the snapshot with the target marked.
TEST(NodeRoutesTest, TargetSelection) {
  apitest::RouteServer server(NodeRoutesFixture(true));
  const apitest::HTTPAnswer set = server.Call("POST", "/profiles/p1/connectivity-targets",
                                              R"({"selection": {"selectedTargetIds": ["t1"]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  const base::Json snapshot =
      server.Call("GET", "/profiles/p1/connectivity-targets").Json()["data"];
  EXPECT_EQ(snapshot["selection"]["selectedTargetIds"], base::Json::array({"t1"}));
  EXPECT_EQ(snapshot["targetGroups"][0]["node"]["name"], "node-001");
  EXPECT_EQ(snapshot["targetGroups"][0]["targets"][0]["isSelected"], true);
}

}  // namespace
}  // namespace cv::api
