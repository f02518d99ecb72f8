#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/logger.h"
#include "pkg/runtime/component/webproxy/authorizer.h"
#include "pkg/runtime/component/webproxy/forwarder.h"
#include "pkg/runtime/component/webproxy/jwt.h"
#include "pkg/runtime/component/webproxy/registry.h"
#include "pkg/runtime/component/webproxy/sign_in_testing.h"
#include "pkg/runtime/component/webproxy/ui_handler.h"

namespace cv::component::webproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Python;
using testing::Request;

const std::vector<std::uint8_t> kKey(32, 'k');
const std::vector<std::uint8_t> kOtherKey(32, 'o');
constexpr std::int64_t kNow = 1714557600;  // 2024-05-01 10:00:00 UTC, the manual clock's start

// A token made by PyJWT: claims as a Python dict, the key's bytes, the algorithm.
std::string PyToken(const std::string& claims, const std::vector<std::uint8_t>& key,
                    const std::string& alg) {
  const std::string key_text =
      alg == "none" ? "None" : "b'" + std::string(key.begin(), key.end()) + "'";
  return Python("import jwt; print(jwt.encode(" + claims + ", " + key_text + ", algorithm='" + alg +
                "'))");
}

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HavePythonModules()) GTEST_SKIP() << "python3-bcrypt or python3-jwt missing";
    users_->hashes["alice@example.test"] = testing::BcryptHash("right");
    authorizer_ = MakeAuthorizer(kKey);
    forwarder_ = std::make_shared<HostUIForwarder>(logging::NoLogger());
    msg::Request ingress;
    ingress.ingress.emplace();
    ingress.ingress->domain_name = "example.test";
    authorizer_->Update(ingress);
    forwarder_->Update(ingress);
    registry_->SetAll({{"node-80", {"node", 80, "http://node-80.example.test:8080", {}}},
                       {"b<x>-443", {"b<x>", 443, "https://b<x>-443.example.test:8080", {}}}});
    ui_ = std::make_unique<UIHandler>(authorizer_, forwarder_, registry_, logging::NoLogger());
  }

  std::shared_ptr<SecurityAuthorizer> MakeAuthorizer(const std::vector<std::uint8_t>& key) {
    return std::make_shared<SecurityAuthorizer>(users_, key, logging::NoLogger(),
                                                AuthorizerOptions{clock_, 5, 10});
  }

  api::Response Serve(const ProxyRequest& req) {
    api::Response res;
    ui_->ServeHTTP(req, res);
    return res;
  }
  ProxyRequest SignIn(const std::string& body, const std::string& remote = "192.0.2.50") {
    ProxyRequest req = Request("POST", "example.test:8080", "/ui", remote);
    req.http.body = body;
    return req;
  }
  // The token of a successful sign-in.
  std::string Token() {
    const api::Response res = Serve(SignIn("username=alice%40example.test&password=right"));
    const std::string cookie(res.headers.Get("Set-Cookie"));
    return cookie.substr(std::string("cv_ingress_token=").size(),
                         cookie.find(';') - std::string("cv_ingress_token=").size());
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<testing::BcryptUsers> users_ = std::make_shared<testing::BcryptUsers>();
  std::shared_ptr<SecurityAuthorizer> authorizer_;
  std::shared_ptr<HostUIForwarder> forwarder_;
  std::shared_ptr<ProxyRegistry> registry_ = std::make_shared<ProxyRegistry>();
  std::unique_ptr<UIHandler> ui_;
};

TEST_F(SignInTest, TokensThatFailAnyCheckAreRefused) {
  const base::Time now = base::Time::FromUnix(kNow, 0);
  const std::string ours = SignToken("alice@example.test", now.Add(std::chrono::hours(1)), kKey);
  const std::string exp = std::to_string(kNow + 3600);
  const std::string past = std::to_string(kNow - 1);
  // The claims of ours with another user, under ours's signature.
  const std::size_t dot1 = ours.find('.');
  const std::size_t dot2 = ours.find('.', dot1 + 1);
  const std::string forged_claims =
      Python("import base64; print(base64.urlsafe_b64encode(b'{\"exp\":" + exp +
             ",\"usr\":\"mallory@example.test\"}').decode().rstrip('='))");
  const std::string tampered = ours.substr(0, dot1 + 1) + forged_claims + ours.substr(dot2);
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {"ours", ours, true},
      {"HS256 by PyJWT", PyToken("{'exp': " + exp + ", 'usr': 'a'}", kKey, "HS256"), true},
      {"HS384 by PyJWT", PyToken("{'exp': " + exp + ", 'usr': 'a'}", kKey, "HS384"), true},
      {"alg none", PyToken("{'exp': " + exp + ", 'usr': 'a'}", {}, "none"), false},
      {"HS256 under another key", PyToken("{'exp': " + exp + "}", kOtherKey, "HS256"), false},
      {"HS384 under another key", PyToken("{'exp': " + exp + "}", kOtherKey, "HS384"), false},
      {"expired", PyToken("{'exp': " + past + "}", kKey, "HS256"), false},
      {"no exp", PyToken("{'usr': 'a'}", kKey, "HS256"), false},
      {"nbf ahead", PyToken("{'exp': " + exp + ", 'nbf': " + exp + "}", kKey, "HS256"), false},
      {"nbf passed", PyToken("{'exp': " + exp + ", 'nbf': " + past + "}", kKey, "HS256"), true},
      {"tampered claims", tampered, false},
      {"two parts", ours.substr(0, dot2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.token);
    ASSERT_FALSE(c.token.empty());
    EXPECT_EQ(!VerifyToken(c.token, kKey, now), c.valid);
    ProxyRequest req = Request("GET", "node-80.example.test:8080", "/");
    req.http.headers.Add("Cookie", "other=1; cv_ingress_token=" + c.token);
    EXPECT_EQ(!authorizer_->Authorize(req), c.valid);
  }
  EXPECT_EQ(VerifyToken(PyToken("{'exp': " + exp + "}", {}, "none"), kKey, now).Message(),
            "unexpected signing method");
}

TEST_F(SignInTest, ASignInSetsTheExactCookieAndReturnsOnlyToThisDomain) {
  ProxyRequest req = SignIn("username=alice%40example.test&password=right");
  req.http.headers.Add("HX-Current-URL",
                       "http://example.test:8080/index.html?ref=" +
                           QueryEscape(QueryEscape("http://node-80.example.test:8080/app?x=1")));
  api::Response res = Serve(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"(<div id="feedback" class="success">Login successful</div>)");
  EXPECT_EQ(res.headers.Get("HX-Redirect"), "http://node-80.example.test:8080/app?x=1");
  EXPECT_EQ(res.headers.Get("HX-Trigger-After-Settle"), "formReload");
  const std::string cookie(res.headers.Get("Set-Cookie"));
  EXPECT_THAT(cookie, ::testing::StartsWith("cv_ingress_token=ey"));
  EXPECT_THAT(cookie, ::testing::EndsWith(
                          "; Path=/; Domain=example.test; Expires=Fri, 31 May 2024 10:00:00 GMT; "
                          "HttpOnly; SameSite=Lax"));

  req = SignIn("username=alice%40example.test&password=right");
  req.tls = true;
  req.http.headers.Add("HX-Current-URL", "https://example.test:8080/index.html?ref=" +
                                             QueryEscape(QueryEscape("https://evilexample.test/")));
  res = Serve(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.Has("HX-Redirect"));
  EXPECT_THAT(std::string(res.headers.Get("Set-Cookie")),
              ::testing::EndsWith("; HttpOnly; Secure; SameSite=Lax"));

  res = Serve(Request("DELETE", "example.test:8080", "/ui"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Set-Cookie"),
            "cv_ingress_token=; Path=/; Domain=example.test; Expires=Thu, 01 Jan 1970 00:00:00 "
            "GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(res.body, R"(<div id="feedback" class="success">Logout successful</div>)");
}

TEST_F(SignInTest, RefusedSignInsAllGetTheSameAnswer) {
  struct Case {
    std::string name;
    std::string body;
    std::string target;
    bool manifest;
  };
  const Case cases[] = {
      {"wrong password", "username=alice%40example.test&password=wrong", "/ui", true},
      {"unknown user", "username=bob%40example.test&password=right", "/ui", true},
      {"no manifest", "username=alice%40example.test&password=right", "/ui", false},
      {"credentials in the URL", "", "/ui?username=alice%40example.test&password=right", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_->manifest = c.manifest;
    ProxyRequest req = Request("POST", "example.test:8080", c.target);
    req.http.body = c.body;
    const api::Response res = Serve(req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"(<div id="feedback" class="fail">Credentials invalid</div>)");
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  }
}

TEST_F(SignInTest, QuickFailuresOfOneAddressAreRefusedWithoutBcryptPastTheBucket) {
  std::vector<int> statuses;
  for (int i = 0; i < 30; ++i) {
    statuses.push_back(Serve(SignIn("username=alice%40example.test&password=wrong")).status);
  }
  EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 10), std::vector<int>(10, 401));
  EXPECT_EQ(std::vector<int>(statuses.begin() + 10, statuses.end()), std::vector<int>(20, 429));
  EXPECT_EQ(users_->bcrypt_runs, 10);
  // Even the right password waits; another address does not.
  EXPECT_EQ(Serve(SignIn("username=alice%40example.test&password=right")).status, 429);
  EXPECT_EQ(Serve(SignIn("username=alice%40example.test&password=wrong", "192.0.2.51")).status,
            401);
  // Header credentials spend the same bucket.
  ProxyRequest headers = Request("GET", "node-80.example.test:8080", "/");
  headers.http.headers.Add("X-CV-User-Email", "alice@example.test");
  headers.http.headers.Add("X-CV-User-Password", "right");
  EXPECT_TRUE(authorizer_->Authorize(headers));
  EXPECT_EQ(users_->bcrypt_runs, 11);

  clock_->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(authorizer_->Authorize(headers));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Serve(SignIn("username=alice%40example.test&password=wrong")).status, 401);
  }
  EXPECT_EQ(Serve(SignIn("username=alice%40example.test&password=wrong")).status, 429);
}

TEST_F(SignInTest, HeaderCredentialsDecideBeforeAnyToken) {
  const std::string token = Token();
  ProxyRequest req = Request("GET", "node-80.example.test:8080", "/");
  req.http.headers.Add("Cookie", "cv_ingress_token=" + token);
  EXPECT_FALSE(authorizer_->Authorize(req));
  req.http.headers.Add("X-CV-User-Email", "alice@example.test");
  req.http.headers.Add("X-CV-User-Password", "wrong");
  EXPECT_EQ(authorizer_->Authorize(req).Message(), "invalid credentials");

  ProxyRequest by_header = Request("GET", "node-80.example.test:8080", "/");
  by_header.http.headers.Add("X-CV-Auth-Token", token);
  EXPECT_FALSE(authorizer_->Authorize(by_header));
  // A token of an earlier start, under its key, is refused by the next one.
  EXPECT_EQ(MakeAuthorizer(kOtherKey)->Authorize(by_header).Message(),
            "token signature validation failed");
}

TEST_F(SignInTest, PagesAndTheFormFragment) {
  api::Response res = Serve(Request("GET", "example.test:8080", "/ui/form"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(res.body, HasSubstr(R"(name="username")"));

  ProxyRequest signed_in = Request("GET", "example.test:8080", "/ui/form");
  signed_in.http.headers.Add("Cookie", "cv_ingress_token=" + Token());
  res = Serve(signed_in);
  EXPECT_THAT(res.body,
              HasSubstr("<h2>Nodes</h2><ul><li><a href='https://b&lt;x&gt;-443.example.test:8080'>"
                        "b&lt;x&gt;:443</a></li><li><a href='http://node-80.example.test:8080'>"
                        "node:80</a></li></ul>"));
  EXPECT_THAT(res.body, HasSubstr("Logout"));
  EXPECT_THAT(res.body, Not(HasSubstr("<!-- PROXY_LIST -->")));

  res = Serve(Request("GET", "example.test:8080", "/index.html?ref=x"));
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.Get("Location"), "./?ref=x");
  res = Serve(Request("GET", "example.test:8080", "/?ref=x"));
  EXPECT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("<title>Corvanet WebProxy</title>"));
  for (const char* file : {"/htmx.min.js", "/response-targets.js", "/script.js"}) {
    SCOPED_TRACE(file);
    res = Serve(Request("GET", "example.test:8080", file));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  }
  EXPECT_EQ(Serve(Request("GET", "example.test:8080", "/missing.css")).status, 404);

  res = Serve(Request("PUT", "example.test:8080", "/ui"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "405 - Method Not Allowed");
}

}  // namespace
}  // namespace cv::component::webproxy
