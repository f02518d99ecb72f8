#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "pkg/api/routes.h"
#include "pkg/api/support_request.h"
#include "pkg/profiles/subject.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

base::Json ReportRoutesFixture() {
  return base::Parse(R"({"profiles": [
      {"id": "p1", "name": "Office", "status": "Up", "isActive": true}]})")
      .value();
}

// The report always answers, not to be cached, also with an invalid byte in a host name.
TEST(DiagnosticsRoutesTest, Report) {
  apitest::RouteServer server(ReportRoutesFixture());
  runshared::DNSSnapshot dns;
  runshared::DNSSourceResolverSnapshot resolver;
  resolver.local_records.push_back({.name = "nas\xfe.lan", .record_type = "A", .value = "1"});
  dns.resolvers.resolvers.push_back(resolver);
  server.fake()->SetDNS(dns);
  const apitest::HTTPAnswer answer = server.Call("GET", "/diagnostics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.at("cache-control"), "no-store");
  const base::Json report = answer.Json()["data"];
  EXPECT_EQ(report["profiles"]["data"][0]["dns"]["data"]["resolvers"]["resolvers"][0]
                  ["localRecords"][0]["name"],
            "nas\xEF\xBF\xBD.lan");
}

TEST(DiagnosticsRoutesTest, Support) {
  apitest::RouteServer server(ReportRoutesFixture());
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"", 422, "invalid_argument", "invalid JSON body"},
      {R"({"text": ")" + std::string(kSupportBodyLimit, 'x') + R"("})", 422, "invalid_argument",
       "invalid JSON body"},
      {R"({"title": "a\nb"})", 422, "invalid_argument", "title must not contain line breaks"},
      {R"({"title": " Slow ", "customerEmail": " ann@example.com "})", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const apitest::HTTPAnswer answer = server.Call("POST", "/diagnostics/support", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.headers.count("cache-control") ? answer.headers.at("cache-control") : "",
              "no-store");
    if (!c.code.empty()) {
      EXPECT_EQ(answer.Json().value("code", ""), c.code);
      EXPECT_EQ(answer.Json().value("message", ""), c.message);
    }
  }
  const std::vector<runshared::SupportRequest> requests = server.fake()->SupportRequests();
  ASSERT_EQ(requests.size(), 1u);  // refused bodies collect nothing
  EXPECT_EQ(requests[0].title, "Slow");
  EXPECT_EQ(requests[0].customer_email, "ann@example.com");

  server.fake()->Fail("SendSupportDiagnostics",
                      runshared::SupportError::New("support_delivery_unavailable", true,
                                                   "no active profile is available for support "
                                                   "delivery"));
  const apitest::HTTPAnswer unavailable = server.Call("POST", "/diagnostics/support", "{}");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.Json().value("message", ""),
            "no active profile is available for support delivery");
}

// A handler reached without a subject in multi-user mode answers 403 "no_subject" on every
// profile and settings route but the agent information, which reports the failure in its record.
TEST(DiagnosticsRoutesTest, NoSubject) {
  const base::Json fixture = base::Parse(R"({"multiUser": true, "profiles": [
      {"id": "p1", "subject": "1000", "status": "Up", "isActive": true}]})")
                                 .value();
  auto log = std::make_shared<apitest::CallLog>();
  auto settings = std::make_shared<apitest::FakeSettings>();
  auto fake = std::make_shared<apitest::FakeProfiles>(fixture, log, settings);
  system::System sys(system::SystemCfg{});
  Router api;
  RegisterRouteTable(api, {.system = &sys,
                           .profiles = apitest::FixtureFaces(*fake, fixture),
                           .settings = settings.get(),
                           .diagnostics = nullptr,
                           .multi_user = true,
                           .sign_in_routes = {},
                           .events = {},
                           .logs = {},
                           .profile_events = {}});
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/agent/stats"},
      {"GET", "/used-profile"},
      {"POST", "/used-profile/unuse"},
      {"GET", "/active-profile"},
      {"GET", "/standby-profile"},
      {"POST", "/reset"},
      {"GET", "/profiles"},
      {"GET", "/profiles/p1"},
      {"PATCH", "/profiles/p1"},
      {"DELETE", "/profiles/p1"},
      {"POST", "/profiles/p1/up"},
      {"POST", "/profiles/p1/down"},
      {"POST", "/profiles/p1/unregister"},
      {"GET", "/user/config"},
      {"PATCH", "/user/config"},
      {"POST", "/user/lifecycle/startup"},
      {"POST", "/user/lifecycle/shutdown"},
  };
  for (const auto& [method, path] : routes) {
    Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.body = "{}";
    Response res;
    api.Serve(req, res);
    EXPECT_EQ(res.status, 403) << method << " " << path;
    EXPECT_EQ(base::Parse(res.body).value().value("code", ""), "no_subject") << path;
  }
  Request info;
  info.method = "GET";
  info.path = info.target = "/agent/info";
  Response res;
  api.Serve(info, res);
  EXPECT_EQ(res.status, 200);
  const base::Json data = base::Parse(res.body).value()["data"];
  EXPECT_EQ(data.value("status", ""), "Error");
  EXPECT_EQ(data.value("error", ""),
            "cannot get profile-management context: not on behalf of any user");
}

}  // namespace
}  // namespace cv::api
