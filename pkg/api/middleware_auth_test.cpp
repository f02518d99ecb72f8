#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/manual_clock.h"
#include "pkg/api/middleware.h"
#include "pkg/profiles/subject.h"

namespace cv::api {
namespace {

constexpr char kAppOrigin[] = "app://corvanet";

class MiddlewareAuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<apiauth::Service> service_ = apiauth::Service::NewService(
      clock_, [](const std::string&) -> base::Result<std::string> { return std::string("61001"); });

  std::string SignIn(const std::string& origin) {
    auto code = service_->IssueBootCode(origin, "secret", "61001");
    EXPECT_TRUE(code.ok());
    auto tokens = service_->RedeemBootCode(code->code, origin, "61001");
    EXPECT_TRUE(tokens.ok());
    return tokens->access_token;
  }

  // A router under the token check whose routes answer with the subject they see.
  void Mount(Router& router, const std::string& endpoint_url) {
    auto endpoint = ParseEndpoint(endpoint_url);
    ASSERT_TRUE(endpoint.ok());
    Router& api = router.PathPrefix("/api/v1");
    api.Use(MiddlewareAuth(service_, *endpoint));
    Handler echo = [](Request& req, Response& res) {
      res.body = "subject=" + profiles::SubjectFromContext(req.ctx);
    };
    api.Handle("GET", "/health", echo, RouteKind::kHealth);
    api.Handle("POST", "/auth/refresh", echo, RouteKind::kSignIn);
    api.Handle("GET", "/profiles", echo);
    // A path that only looks like an exempt one is still checked.
    api.Handle("GET", "/x/auth/health", echo);
  }
};

struct Call {
  std::string name, method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body_or_message;  // the body of a pass, the error message of a refusal
};

Response Send(const Router& router, const Call& call) {
  Request req;
  req.method = call.method;
  req.path = call.path;
  for (const auto& [name, value] : call.headers) req.headers.Add(name, value);
  Response res;
  router.Serve(req, res);
  return res;
}

void Check(const Router& router, const std::vector<Call>& calls) {
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    Response res = Send(router, call);
    EXPECT_EQ(res.status, call.status);
    if (call.status == 200) {
      EXPECT_EQ(res.body, call.body_or_message);
      continue;
    }
    base::Result<base::Json> json = base::Parse(res.body);
    ASSERT_TRUE(json.ok()) << res.body;
    EXPECT_EQ((*json)["code"], "unauthorized");
    EXPECT_EQ((*json)["message"], call.body_or_message);
  }
}

TEST_F(MiddlewareAuthTest, TokenFromHeaderOrCookieBoundToOrigin) {
  Router router;
  Mount(router, "http://127.0.0.1:5180");
  const std::string token = SignIn(kAppOrigin);
  const std::string other = SignIn("http://corvanet");
  Check(router,
        {
            {"health without token", "GET", "/api/v1/health", {}, 200, "subject="},
            {"sign-in without token", "POST", "/api/v1/auth/refresh", {}, 200, "subject="},
            {"no token", "GET", "/api/v1/profiles", {}, 401, "missing CVA token"},
            {"blank header, no cookie",
             "GET",
             "/api/v1/profiles",
             {{"X-CVA-Token", "  "}},
             401,
             "missing CVA token"},
            {"exempt words inside a plain route",
             "GET",
             "/api/v1/x/auth/health",
             {},
             401,
             "missing CVA token"},
            {"header",
             "GET",
             "/api/v1/profiles",
             {{"X-CVA-Token", " " + token + " "}, {"Origin", kAppOrigin}},
             200,
             "subject=61001"},
            {"cookie",
             "GET",
             "/api/v1/profiles",
             {{"Cookie", "a=b; cva_token= " + token + " "}, {"Origin", kAppOrigin}},
             200,
             "subject=61001"},
            {"header wins over cookie",
             "GET",
             "/api/v1/profiles",
             {{"X-CVA-Token", "nope"}, {"Cookie", "cva_token=" + token}, {"Origin", kAppOrigin}},
             401,
             "invalid or expired token"},
            {"another origin's token",
             "GET",
             "/api/v1/profiles",
             {{"X-CVA-Token", other}, {"Origin", kAppOrigin}},
             401,
             "invalid origin"},
            {"no Origin over HTTP",
             "GET",
             "/api/v1/profiles",
             {{"X-CVA-Token", token}},
             401,
             "invalid origin"},
        });
  clock_->Advance(apiauth::kAccessTokenLifetime + std::chrono::seconds(1));
  Check(router, {{"expired",
                  "GET",
                  "/api/v1/profiles",
                  {{"X-CVA-Token", token}, {"Origin", kAppOrigin}},
                  401,
                  "invalid or expired token"}});
}

TEST_F(MiddlewareAuthTest, HTTPSWithoutOriginStandsForTheEndpoint) {
  Router router;
  Mount(router, "https://localhost:5180");
  const std::string own = SignIn("https://localhost:5180");
  const std::string twin = SignIn("https://127.0.0.1:5180");
  Check(router,
        {
            {"own origin", "GET", "/api/v1/profiles", {{"X-CVA-Token", own}}, 200, "subject=61001"},
            {"loopback twin",
             "GET",
             "/api/v1/profiles",
             {{"X-CVA-Token", twin}},
             401,
             "invalid origin"},
        });
}

}  // namespace
}  // namespace cv::api
