#include "pkg/api/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::api {
namespace {

Handler Answer(std::string text) {
  return [text](Request& req, Response& res) {
    res.body = text;
    for (const auto& [name, value] : req.vars) res.body += " " + name + "=" + value;
  };
}

Response ServeOnce(const Router& router, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  Response res;
  router.Serve(req, res);
  return res;
}

TEST(RouterTest, MatchesInOrderOnMethodAndPattern) {
  Router router;
  Router& api = router.PathPrefix("/x/api/v1");
  api.Handle("GET", "/health", Answer("health"), RouteKind::kHealth);
  api.Handle("GET", "/profiles/{id}", Answer("profile"));
  api.Handle("DELETE", "/profiles/{profileId}/networks/{networkId}", Answer("net-delete"));
  api.Handle("GET", "/profiles/{profileId}/networks/discovered", Answer("discovered"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/x/api/v1/health", 200, "health"},
      {"PUT", "/x/api/v1/health", 405, "405 method not allowed\n"},
      {"GET", "/x/api/v1/health/", 404, "404 page not found\n"},
      {"GET", "/x/api/v1/nope", 404, "404 page not found\n"},
      {"GET", "/api/v1/health", 404, "404 page not found\n"},
      {"GET", "/x/api/v1health", 404, "404 page not found\n"},
      {"GET", "/x/api/v1/profiles/p%201", 200, "profile id=p 1"},
      // An encoded slash stays inside the one segment.
      {"GET", "/x/api/v1/profiles/a%2Fb", 200, "profile id=a/b"},
      {"GET", "/x/api/v1/profiles/a/b", 404, "404 page not found\n"},
      {"GET", "/x/api/v1/profiles/", 404, "404 page not found\n"},
      {"GET", "/x/api/v1/profiles/bad%zz", 404, "404 page not found\n"},
      // Earlier routes win; a route matches only with its method.
      {"DELETE", "/x/api/v1/profiles/p/networks/discovered", 200,
       "net-delete networkId=discovered profileId=p"},
      {"GET", "/x/api/v1/profiles/p/networks/discovered", 200, "discovered profileId=p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response res = ServeOnce(router, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(res.headers.Get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(RouterTest, MiddlewareRunsOnlyAfterAMatchOutermostFirst) {
  Router root;
  Router& api = root.PathPrefix("/api/v1");
  std::vector<std::string> trail;
  auto mark = [&trail](std::string name) {
    return [&trail, name](Request& req, Response& res, const Handler& next) {
      trail.push_back(name + (req.route == RouteKind::kHealth ? ":health" : ""));
      next(req, res);
    };
  };
  root.Use(mark("log"));
  root.Use(mark("origin"));
  api.Use(mark("token"));
  api.Handle("GET", "/health", Answer("ok"), RouteKind::kHealth);

  ServeOnce(root, "GET", "/api/v1/health");
  EXPECT_EQ(trail, (std::vector<std::string>{"log:health", "origin:health", "token:health"}));
  trail.clear();
  EXPECT_EQ(ServeOnce(root, "GET", "/api/v1/nope").status, 404);
  EXPECT_EQ(ServeOnce(root, "OPTIONS", "/api/v1/health").status, 405);
  EXPECT_TRUE(trail.empty());

  // A catch-all mounted later takes every other request, and the root middleware runs for it.
  root.HandlePrefix("/", Answer("ui"));
  Response res = ServeOnce(root, "OPTIONS", "/anything");
  EXPECT_EQ(res.body, "ui");
  EXPECT_EQ(trail, (std::vector<std::string>{"log", "origin"}));
}

TEST(RouterTest, PrefixEndingInSlashTakesOnlyPathsBeginningWithIt) {
  Router root;
  root.PathPrefix("/ui/api/v1").Handle("GET", "/health", Answer("health"));
  root.PathPrefix("/ui/").HandlePrefix(
      "/", [](Request& req, Response& res) { res.body = "ui " + req.path; });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/ui/api/v1/health", 200, "health"},
                                         {"/ui/api/v1/nothing", 200, "ui /ui/api/v1/nothing"},
                                         {"/ui/", 200, "ui /ui/"},
                                         {"/ui/nodes/abc", 200, "ui /ui/nodes/abc"},
                                         {"/ui", 404, "404 page not found\n"},
                                         {"/uix/", 404, "404 page not found\n"}}) {
    SCOPED_TRACE(c.path);
    Response res = ServeOnce(root, "GET", c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(RouterTest, PercentDecode) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"a%2Fb", true, "a/b"},
                                         {"%41%7e", true, "A~"},
                                         {"plain", true, "plain"},
                                         {"%", false, ""},
                                         {"%4", false, ""},
                                         {"%g1", false, ""}}) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(PercentDecode(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
}  // namespace cv::api
