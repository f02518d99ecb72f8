#include "pkg/api/signin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/manual_clock.h"

namespace cv::api {
namespace {

constexpr char kOrigin[] = "https://localhost:5180";

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    auto deps = std::make_shared<SignInDeps>();
    deps->service = apiauth::Service::NewService(
        clock_, [](const std::string& secret) -> base::Result<std::string> {
          if (secret == "secret-a") return std::string("1001");
          return base::Error::New("secret not found");
        });
    deps->allowed_origins = {kOrigin};
    deps->use_https = true;
    deps->start_limiter = std::make_shared<PeerRateLimiter>(clock_, 5, 10);
    RegisterSignInRoutes(router_, deps);
  }

  Response Post(const std::string& path, const std::string& body, const std::string& peer,
                const std::string& origin = kOrigin) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.peer = peer;
    if (!origin.empty()) req.headers.Set("Origin", origin);
    Response res;
    router_.Serve(req, res);
    return res;
  }

  static std::string Start(const std::string& secret, const std::string& path = "") {
    base::Json body = {{"origin", kOrigin}, {"secret", secret}};
    if (!path.empty()) body["path"] = path;
    return body.dump();
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  Router router_;
};

TEST_F(SignInTest, StartChecksBodyPathOwnerAndRate) {
  struct Case {
    std::string name, body, peer;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", "1001", 422, "invalid_argument"},
      {"not an object", "[]", "1001", 422, "invalid_argument"},
      {"origin with blanks", R"({"origin":" https://localhost:5180","secret":"secret-a"})", "1001",
       403, "invalid_origin"},
      {"other host", Start("secret-a", "@evil.example/"), "1001", 422, "invalid_argument"},
      {"backslash", Start("secret-a", "/\\evil.example"), "1001", 422, "invalid_argument"},
      {"control character", Start("secret-a", "/a\tb"), "1001", 422, "invalid_argument"},
      {"another user's secret", Start("secret-a"), "1002", 401, "invalid_grant"},
      {"unknown secret", Start("nope"), "1001", 401, "invalid_grant"},
      {"own secret", Start("secret-a", "/ui"), "1001", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Post("/auth/bootstrap/start", c.body, c.peer);
    EXPECT_EQ(res.status, c.status) << res.body;
    base::Json answer = base::Json::parse(res.body);
    if (!c.code.empty()) {
      EXPECT_EQ(answer["code"], c.code);
    }
    if (c.status == 200) {
      const std::string code = answer["data"]["bootCode"];
      EXPECT_EQ(answer["data"]["url"], std::string(kOrigin) + "/ui#boot=" + code);
      EXPECT_EQ(answer["data"]["expiresIn"], 300);
    }
  }
  // Peer 1001 has made 8 of its burst of 10 attempts; the burst runs out, another peer is not
  // held up, and the bucket refills at 5 a second.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Post("/auth/bootstrap/start", Start("nope"), "1001").status, 401);
  EXPECT_EQ(Post("/auth/bootstrap/start", Start("nope"), "1001").status, 429);
  EXPECT_EQ(Post("/auth/bootstrap/start", Start("nope"), "1003").status, 401);
  clock_->Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(Post("/auth/bootstrap/start", Start("nope"), "1001").status, 401);
  EXPECT_EQ(Post("/auth/bootstrap/start", Start("nope"), "1001").status, 429);
}

TEST_F(SignInTest, TokenRefreshAndLogout) {
  Response start = Post("/auth/bootstrap/start", Start("secret-a"), "1001");
  const std::string code = base::Json::parse(start.body)["data"]["bootCode"];
  const std::string redeem = base::Json({{"bootCode", code}}).dump();
  EXPECT_EQ(Post("/auth/bootstrap/token", redeem, "1001", "").status, 403);
  Response token = Post("/auth/bootstrap/token", redeem, "1001");
  ASSERT_EQ(token.status, 200) << token.body;
  base::Json tokens = base::Json::parse(token.body)["data"];
  EXPECT_EQ(tokens["expiresIn"], 600);
  const std::string refresh = base::Json({{"refreshToken", tokens["refreshToken"]}}).dump();
  EXPECT_EQ(Post("/auth/refresh", refresh, "1001").status, 200);
  Response again = Post("/auth/refresh", refresh, "1001");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(base::Json::parse(again.body)["message"], "invalid or expired token");

  Response logout = Post("/auth/logout", "", "1001");
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(logout.headers.Get("Set-Cookie"),
            "cva_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; "
            "Secure; SameSite=Lax");
}

TEST(SafeRedirectPathTest, OnlyPathsOnTheOrigin) {
  for (const char* ok : {"/", "/ui", "/a/b?c=d"}) EXPECT_TRUE(IsSafeRedirectPath(ok)) << ok;
  for (const char* bad : {"", "ui", "@evil.example/", "/\\evil", "/a\nb", "/a\x7f"}) {
    EXPECT_FALSE(IsSafeRedirectPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace cv::api
