#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

using apitest::kAnyCall;
using apitest::kNoCall;
using apitest::RouteRow;

// A body nested far too deep gets each route's answer to malformed JSON, and the server lives
// on: the routes that read their body, and one that ignores it (the request log still reads it).
TEST(BodyNestingTest, TooDeepIsMalformed) {
  apitest::RouteServer server(base::Parse(R"({"nodes": 3, "faces": true, "profiles": [
      {"id": "p1", "name": "Office", "serial": "own1", "status": "Up", "isActive": true}],
      "targets": [{"id": "t1", "label": "Printer", "node": "n001", "destination": "host:prn"}],
      "diagnostics": {"dns": {"resolvers": {"resolvers": []}}}})")
                                  .value());
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string parse_error =
      "parse error at line 1, column 129: syntax error while parsing value - arrays and objects "
      "nested deeper than 128 levels";
  const std::string invalid = "invalid JSON body";
  const RouteRow rows[] = {
      {"PATCH", "/system/config", deep, 422, "invalid_argument", invalid, kNoCall},
      {"PATCH", "/user/config", deep, 422, "invalid_argument", invalid, kNoCall},
      {"PATCH", "/profiles/p1", deep, 422, "invalid_argument", invalid, kNoCall},
      {"PATCH", "/profiles/p1/nodes/n001", deep, 422, "invalid_argument", invalid, kNoCall},
      {"PUT", "/profiles/p1/nodes/self/connectivity-targets", deep, 422, "invalid_argument",
       invalid + ": " + parse_error, kNoCall},
      {"POST", "/profiles/p1/dns/trace", deep, 400, "bad_request", parse_error, kNoCall},
      {"POST", "/profiles/p1/networks", deep, 422, "invalid_argument", invalid + ": " + parse_error,
       kNoCall},
      {"POST", "/profiles/p1/connectivity-targets", deep, 422, "invalid_argument",
       invalid + ": " + parse_error, kNoCall},
      {"POST", "/diagnostics/support", deep, 422, "invalid_argument", invalid, kNoCall},
      {"POST", "/user/lifecycle/startup", deep, 200, "", "", kAnyCall},
      {"GET", "/health", "", 200, "", "", kAnyCall},
  };
  apitest::RunRouteRows(server, rows);
}

}  // namespace
}  // namespace cv::api
