#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

// PATCH "/system/config" on the real system API, each answer read back by GET.
TEST(SystemRoutesTest, ConfigPatch) {
  apitest::RouteServer server(base::Json::object());
  struct Case {
    std::string body;
    int status;
    std::string message;    // of an error answer
    std::string level;      // the global level read back
    std::string dns_level;  // the level of the DNS logger read back; empty: none
  };
  const Case cases[] = {
      {R"({"logLevel": "DEBUG"})", 200, "", "debug", ""},
      {R"({"logLevel": ""})", 200, "", "info", ""},
      {R"({"loggerLevels": {"DNS": " trace "}})", 200, "", "info", "trace"},
      {R"({"loggerLevels": {"DNS": null}})", 200, "", "info", ""},
      {R"({"logLevel": "verbose"})", 400, "invalid log level", "info", ""},
      {R"({"logLevel": "warn", "loggerLevels": {"DNS": "loud"}})", 400, "invalid log level", "warn",
       ""},
      {R"({"loggerLevels": {" ": "info"}})", 400, "logger name must not be empty", "warn", ""},
      {R"({"loggerLevels": {"DNS": "  "}})", 400, "log level is required", "warn", ""},
      {"", 422, "invalid JSON body", "warn", ""},
      {R"({"logLevel": 3})", 422, "invalid JSON body", "warn", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const apitest::HTTPAnswer answer = server.Call("PATCH", "/system/config", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.Json().value("code", ""), "invalid_argument");
      EXPECT_EQ(answer.Json().value("message", ""), c.message);
    }
    const base::Json config = server.Call("GET", "/system/config").Json()["data"];
    EXPECT_EQ(config.value("logLevel", ""), c.level);
    if (c.dns_level.empty()) {
      EXPECT_FALSE(config.contains("loggerLevels") && config["loggerLevels"].contains("DNS"));
    } else {
      EXPECT_EQ(config["loggerLevels"].value("DNS", ""), c.dns_level);
    }
  }
  server.Call("PATCH", "/system/config", R"({"logLevel": "info"})");
}

TEST(SystemRoutesTest, InfoAndHealth) {
  apitest::RouteServer server(base::Json::object());
  const base::Json info = server.Call("GET", "/system/info").Json()["data"];
  EXPECT_EQ(info.value("version", ""), "1.2.3-test");
  EXPECT_TRUE(info.contains("links"));
  const base::Json health = server.Call("GET", "/health").Json()["data"];
  EXPECT_EQ(health.value("ok", false), true);
  EXPECT_EQ(health.value("version", ""), "1.2.3-test");
}

}  // namespace
}  // namespace cv::api
