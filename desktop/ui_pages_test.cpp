#include "desktop/ui_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace cv::desktop {
namespace {

TEST(UIPages, IndexRequests) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {{"", true},
               {"/", true},
               {"/settings/", true},
               {"/INDEX.HTML", true},
               {"/a/index.html", true},
               {"/index.htm", false},
               {"/assets/app.js", false},
               {"/api/v1/health", false}};
  for (const Case& c : cases) EXPECT_EQ(IsIndexRequest(c.path), c.want) << c.path;
}

TEST(UIPages, InjectsTheBootCodeBeforeTheHeadEnds) {
  const std::string script_start = "\n<script>(function(){try{var t=";
  base::Result<std::string> page =
      InjectBootstrapHash("<html><HEAD><title>x</title></HEAD><body>b</body></html>", "", " c1 ");
  ASSERT_TRUE(page.ok());
  const std::size_t at = page->find(script_start);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page->substr(0, at), "<html><HEAD><title>x</title>");
  EXPECT_NE(page->find("var t=\"/#boot=c1\""), std::string::npos);
  EXPECT_TRUE(page->ends_with("</script>\n</HEAD><body>b</body></html>"));
  EXPECT_NE(page->find("bootstrap hash injection failed"), std::string::npos);

  base::Result<std::string> headless = InjectBootstrapHash("<p>x</p>", "a/<b>&", "c");
  ASSERT_TRUE(headless.ok());
  EXPECT_TRUE(headless->starts_with("<p>x</p>\n<script>"));
  EXPECT_NE(headless->find(R"("/a/\u003cb\u003e\u0026#boot=c")"), std::string::npos);
  EXPECT_EQ(headless->find("<b>"), std::string::npos);

  base::Result<std::string> blank = InjectBootstrapHash("<p>", "/", "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "bootstrap response missing boot code");
}

TEST(UIPages, LetsTheInjectedScriptPastThePolicy) {
  // The SHA-256 of "alert(1)" in base64.
  const std::string hash = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
  struct Case {
    std::string policy, want;
  };
  const std::vector<Case> cases = {
      {"default-src 'self'; script-src 'self'; object-src 'none'",
       "default-src 'self'; script-src 'self' " + hash + "; object-src 'none'"},
      {"script-src 'none'", "script-src " + hash},
      {"default-src 'self'; img-src data:",
       "default-src 'self'; img-src data:; script-src 'self' " + hash},
      {"default-src 'none'", "default-src 'none'; script-src " + hash},
      {"img-src 'self'", "img-src 'self'"},
      {" SCRIPT-SRC  'self' ;; ", "SCRIPT-SRC  'self' " + hash},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowInlineScript(c.policy, "alert(1)"), c.want) << c.policy;
  }
  // The page's script is the one the policy names.
  const std::string script = BootstrapHashScript("/", "c1").value();
  base::Result<std::string> page = InjectBootstrapHash("<head></head>", "/", "c1");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("<script>" + script + "</script>"), std::string::npos);
}

TEST(UIPages, UnavailablePageEscapesTheDetails) {
  const std::string page = AgentUnavailablePage(" a<b>&'\" ");
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Corvanet</title>"), std::string::npos);
  EXPECT_NE(page.find("Corvanet service is not running"), std::string::npos);
  EXPECT_NE(page.find("Details: a&lt;b&gt;&amp;&#39;&#34;</p>"), std::string::npos);
  EXPECT_NE(AgentUnavailablePage("  ").find("Details: Agent is currently unavailable."),
            std::string::npos);
}

TEST(UIPages, RecognisesARefusedBootCode) {
  const std::string path = "/api/v1/auth/bootstrap/token";
  const std::string expired =
      R"({"status":"error","code":" invalid_grant ","message":"Invalid Or Expired Code"})";
  EXPECT_TRUE(IsExpiredBootCodeAnswer(path, 401, expired));
  EXPECT_FALSE(IsExpiredBootCodeAnswer(path, 400, expired));
  EXPECT_FALSE(IsExpiredBootCodeAnswer("/api/v1/auth/refresh", 401, expired));
  EXPECT_FALSE(IsExpiredBootCodeAnswer(
      path, 401, R"({"code":"invalid_argument","message":"invalid or expired code"})"));
  EXPECT_FALSE(IsExpiredBootCodeAnswer(path, 401, "not json"));
  EXPECT_EQ(base::Json::parse(TokenSuccessBody({"a", 60, ""})),
            base::Json::parse(R"({"status":"success","data":{"accessToken":"a","expiresIn":60}})"));
  EXPECT_EQ(base::Json::parse(TokenSuccessBody({"a", 60, "r"}))["data"]["refreshToken"], "r");
}

}  // namespace
}  // namespace cv::desktop
