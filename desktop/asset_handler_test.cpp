#include "desktop/asset_handler.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/internal/agent/agent_stub_testing.h"

namespace cv::desktop {
namespace {

using agent::testing::AgentStub;

// What the handler answered; refuses writes once the body holds stop_after (when set).
struct RecordedAnswer final : Responder {
  bool Head(int s, const Headers& h) override {
    status = s;
    headers = h;
    return true;
  }
  bool Write(std::string_view bytes) override {
    body.append(bytes);
    ++writes;
    return stop_after.empty() || body.find(stop_after) == std::string::npos;
  }
  void End() override { ++ends; }
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }

  std::string stop_after;
  int status = 0;
  Headers headers;
  std::string body;
  int writes = 0, ends = 0;
};

// An App connected to an agent stub; HOME points at the stub's folder for the bootstrap secret.
class ServeUIRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    app_.reset();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  App& Connected(const AgentStub& stub, const std::string& scheme) {
    ::setenv("HOME", stub.Home().c_str(), 1);
    auto connector = std::make_shared<agent::Connector>(stub.ConfigDir());
    base::Error err = connector->Connect(base::Background(), {stub.URL(scheme)});
    EXPECT_FALSE(err) << err.Message();
    app_ = std::make_unique<App>(connector, nullptr,
                                 WindowHooks{[](const std::string&, const base::Json&) {},
                                             [](const std::string&) {}, [](const std::string&) {}});
    return *app_;
  }
  static RecordedAnswer Serve(App& app, const UIRequest& request,
                              const std::string& stop_after = "") {
    RecordedAnswer out;
    out.stop_after = stop_after;
    ServeUIRequest(app, request, out);
    EXPECT_EQ(out.ends, 1) << request.path;
    return out;
  }
  static std::vector<base::Json> Requests(const AgentStub& stub, const std::string& path) {
    std::vector<base::Json> out;
    for (const base::Json& r : stub.Record()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  std::optional<std::string> saved_home_;
  std::unique_ptr<App> app_;
};

constexpr const char* kWindowOrigin = "corvanet://corvanet";

base::Json Page(int status, const std::string& body) {
  return {{"status", status},
          {"headers",
           {{"Content-Type", "text/html"},
            {"Content-Security-Policy", "default-src 'self'; script-src 'self'"},
            {"X-Agent", "page"}}},
          {"body", body}};
}

TEST_F(ServeUIRequestTest, IndexRequests) {
  struct Case {
    const char* name;
    bool https;
    std::string path, query, boot_code;
    int agent_status;
    int want_status;
    std::string want_fetched;  // the agent path of the page's request
    std::string want_body;     // a part of the answer's body
    bool want_bootstrap;       // a boot code was asked for
  } cases[] = {
      {"folder with a query", true, "/settings/", "tab=1", "code-7", 200, 200, "/settings/",
       "\"/settings/#boot=code-7\"", true},
      {"blank boot code", true, "/", "", "  ", 200, 502, "/",
       "inject bootstrap hash: bootstrap response missing boot code", true},
      {"agent answers 404", true, "/gone/index.html", "", "code-7", 404, 404, "/gone/index.html",
       "<html><head></head>agent</html>", false},
      {"agent without its web interface", true, "/", "", "code-7", 404, 502, "/", "CV_UI=1", false},
      {"plain http has no sign-in", false, "/", "", "code-7", 200, 200, "/",
       "<html><head></head>agent</html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStub stub(c.https);
    stub.SetRules({{c.path, Page(c.agent_status, "<html><head></head>agent</html>")},
                   {"/api/v1/auth/bootstrap/start",
                    AgentStub::Success({{"bootCode", c.boot_code}, {"expiresIn", 60}})}});
    App& app = Connected(stub, c.https ? "https" : "http");
    RecordedAnswer out = Serve(app, {"GET", kWindowOrigin, c.path, c.query, {}, ""});
    EXPECT_EQ(out.status, c.want_status);
    EXPECT_NE(out.body.find(c.want_body), std::string::npos) << out.body;
    ASSERT_EQ(Requests(stub, c.want_fetched).size(), 1u);
    const std::vector<base::Json> starts = Requests(stub, "/api/v1/auth/bootstrap/start");
    EXPECT_EQ(starts.size(), c.want_bootstrap ? 1u : 0u);
    if (c.want_bootstrap) {
      const base::Json start = base::Json::parse(starts[0]["body"].get<std::string>());
      EXPECT_EQ(start["origin"], kWindowOrigin);
      EXPECT_EQ(start["path"], c.path);
    }
    if (c.want_status == 200) {
      EXPECT_EQ(out.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(out.Header("Cache-Control"), "no-store");
      EXPECT_EQ(out.Header("X-Agent"), "page");
      EXPECT_EQ(out.body.find("#boot=") != std::string::npos, c.want_bootstrap);
    }
    if (c.agent_status == 404 && c.want_status == 404) {
      EXPECT_EQ(out.Header("X-Agent"), "page");
    }
  }
}

TEST_F(ServeUIRequestTest, ProxiedRequests) {
  const base::Json tokens =
      AgentStub::Success({{"accessToken", "fresh"}, {"expiresIn", 900}, {"refreshToken", "r2"}});
  struct Case {
    const char* name;
    UIRequest request;
    base::Json rules;
    int want_status;
    std::string want_body;
    std::string want_origin;  // "Origin" of the request the agent got first
    std::string want_target;  // path and query the agent got first
  } cases[] = {
      {"query kept, Host the agent's, Origin kept",
       {"GET",
        kWindowOrigin,
        "/api/v1/profiles",
        "a=1&b=2",
        {{"Origin", "corvanet://corvanet"}, {"Host", "corvanet"}, {"Connection", "close"}},
        ""},
       {{"/api/v1/profiles", AgentStub::Success(base::Json::array())}},
       200,
       R"({"status":"success","data":[]})",
       "corvanet://corvanet",
       "/api/v1/profiles?a=1&b=2"},
      {"Origin added from the window origin",
       {"PUT", kWindowOrigin, "/api/v1/profiles/p1", "", {}, R"({"name":"n"})"},
       {{"/api/v1/profiles/p1", AgentStub::Success({{"id", "p1"}})}},
       200,
       R"("id":"p1")",
       "corvanet://corvanet",
       "/api/v1/profiles/p1"},
      {"agent error passed on",
       {"GET", kWindowOrigin, "/api/v1/nothing", "", {}, ""},
       {{"/api/v1/nothing", AgentStub::Failure(404, "not_found", "no such thing")}},
       404,
       "no such thing",
       "corvanet://corvanet",
       "/api/v1/nothing"},
      {"expired boot code repaired by signing in afresh",
       {"POST", kWindowOrigin, "/api/v1/auth/bootstrap/token", "", {}, R"({"bootCode":"old"})"},
       {{"/api/v1/auth/bootstrap/token",
         base::Json::array(
             {AgentStub::Failure(401, "invalid_grant", "Invalid Or Expired Code"), tokens})}},
       200,
       R"({"status":"success","data":{"accessToken":"fresh","expiresIn":900,"refreshToken":"r2"}})",
       "corvanet://corvanet",
       "/api/v1/auth/bootstrap/token"},
      {"another refusal passed on",
       {"POST", kWindowOrigin, "/api/v1/auth/bootstrap/token", "", {}, R"({"bootCode":"old"})"},
       {{"/api/v1/auth/bootstrap/token",
         base::Json::array(
             {AgentStub::Failure(401, "invalid_argument", "invalid or expired code"), tokens})}},
       401,
       R"("code":"invalid_argument")",
       "corvanet://corvanet",
       "/api/v1/auth/bootstrap/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStub stub(true);
    base::Json rules = c.rules;
    rules["/"] = Page(200, "<html><head></head></html>");
    if (!rules.contains("/api/v1/auth/bootstrap/start")) {
      rules["/api/v1/auth/bootstrap/start"] = AgentStub::Success({{"bootCode", "new"}});
    }
    stub.SetRules(rules);
    App& app = Connected(stub, "https");
    // The index makes the window origin the UI origin, as in the window.
    EXPECT_EQ(Serve(app, {"GET", kWindowOrigin, "/", "", {}, ""}).status, 200);
    RecordedAnswer out = Serve(app, c.request);
    EXPECT_EQ(out.status, c.want_status);
    EXPECT_NE(out.body.find(c.want_body), std::string::npos) << out.body;
    const std::vector<base::Json> got = Requests(stub, c.want_target);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]["method"], c.request.method);
    EXPECT_EQ(got[0]["headers"]["Origin"], c.want_origin);
    EXPECT_EQ(got[0]["headers"]["Host"], "localhost:" + stub.port());
    if (!c.request.body.empty()) {
      EXPECT_EQ(got[0]["body"], c.request.body);
    }
  }
}

TEST_F(ServeUIRequestTest, ARefusedSignInShowsWhyOnAReadablePage) {
  AgentStub stub(true);
  stub.SetRules({{"/", Page(200, "<html><head></head>agent</html>")},
                 {"/api/v1/auth/bootstrap/start",
                  AgentStub::Failure(401, "invalid_grant", "invalid bootstrap secret")}});
  App& app = Connected(stub, "https");
  RecordedAnswer out = Serve(app, {"GET", kWindowOrigin, "/", "", {}, ""});
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(out.body.find("Corvanet cannot sign you in"), std::string::npos) << out.body;
  EXPECT_NE(out.body.find("Details: bootstrap start: invalid_grant: invalid bootstrap secret<"),
            std::string::npos)
      << out.body;
  EXPECT_NE(out.body.find("http-equiv=\"refresh\""), std::string::npos);
}

TEST_F(ServeUIRequestTest, ASingleUserAgentsPageIsSignedInByTheWindow) {
  AgentStub stub(true);
  stub.SetRules({{"/", Page(200, "<html><head></head>agent</html>")},
                 {"/api/v1/system/info", AgentStub::Success({{"multiUser", false}})},
                 {"/api/v1/profiles", AgentStub::Success(base::Json::array())}});
  App& app = Connected(stub, "https");
  RecordedAnswer index = Serve(app, {"GET", kWindowOrigin, "/", "", {}, ""});
  ASSERT_EQ(index.status, 200);
  const std::size_t at = index.body.find("#boot=");
  ASSERT_NE(at, std::string::npos) << index.body;
  const std::string code = index.body.substr(at + 6, index.body.find('"', at) - at - 6);
  const std::string redemption = base::Json({{"bootCode", code}}).dump();
  RecordedAnswer tokens =
      Serve(app, {"POST", kWindowOrigin, "/api/v1/auth/bootstrap/token", "", {}, redemption});
  EXPECT_EQ(tokens.status, 200);
  base::Json answer = base::Json::parse(tokens.body);
  EXPECT_EQ(answer["status"], "success");
  EXPECT_FALSE(answer["data"]["accessToken"].get<std::string>().empty());
  // A code redeems once.
  EXPECT_EQ(Serve(app, {"POST", kWindowOrigin, "/api/v1/auth/bootstrap/token", "", {}, redemption})
                .status,
            401);
  // The page's reads go to the agent as ever.
  EXPECT_EQ(Serve(app, {"GET", kWindowOrigin, "/api/v1/profiles", "", {}, ""}).status, 200);
  EXPECT_TRUE(Requests(stub, "/api/v1/auth/bootstrap/start").empty());
  EXPECT_TRUE(Requests(stub, "/api/v1/auth/bootstrap/token").empty());
}

TEST_F(ServeUIRequestTest, AnEventStreamIsPassedOnAsItArrivesAndEndsWithThePage) {
  AgentStub stub(true);
  stub.SetRules({{"/api/v1/events",
                  {{"sse",
                    {"event: profile.created\ndata: {\"id\":\"p1\"}\n\n", ": connected\n\n",
                     "event: profile.updated\ndata: {\"id\":\"p2\"}\n\n"}}}}});
  App& app = Connected(stub, "https");
  // The agent holds the stream open: the handler returns only because the page stopped taking
  // bytes once it had the last event, which it got before any end of the stream.
  RecordedAnswer out =
      Serve(app, {"GET", kWindowOrigin, "/api/v1/events", "", {}, ""}, "data: {\"id\":\"p2\"}\n\n");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(out.body,
            "event: profile.created\ndata: {\"id\":\"p1\"}\n\n: connected\n\n"
            "event: profile.updated\ndata: {\"id\":\"p2\"}\n\n");
}

}  // namespace
}  // namespace cv::desktop
