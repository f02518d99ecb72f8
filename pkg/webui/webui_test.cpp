#include "pkg/webui/webui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/api/router.h"

namespace cv::webui {
namespace {

const char kIndex[] = "<!doctype html><title>Corvanet</title><div id=\"root\"></div>";
const char kScript[] = "console.log('0123456789abcdef');";

EmbeddedFile Text(const char* path, const char* text) {
  return {path, reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text)};
}

const std::vector<EmbeddedFile> kFiles = {
    Text("dist/index.html", kIndex),         Text("dist/assets/app-1.js", kScript),
    Text("dist/assets/app-1.css", "body{}"), Text("dist/assets/icon.svg", "<svg/>"),
    Text("dist/assets/font.woff2", "wOF2"),  Text("dist/assets/data.bin", "\x01"),
    Text("dist/assets/nested/x.y.z", "xyz"), Text("other/secret.txt", "not served"),
};

api::Response Serve(const api::Router& router, std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  api::Request req;
  req.method = std::move(method);
  req.target = path;
  const std::size_t question = path.find('?');
  req.path = path.substr(0, question);
  if (question != std::string::npos) req.query = path.substr(question + 1);
  for (auto& [name, value] : headers) req.headers.Add(name, value);
  api::Response res;
  router.Serve(req, res);
  return res;
}

class WebUITest : public ::testing::Test {
 protected:
  void Mount(std::string base_path) {
    WebUIConfig cfg{.router = &router_,
                    .ctrl_socket_base_path = std::move(base_path),
                    .ctrl_socket_url = "http://127.0.0.1:1/"};
    base::Result<std::shared_ptr<Server>> server = NewServer(&cfg, kFiles);
    ASSERT_TRUE(server.ok()) << server.error().Message();
  }

  api::Router router_;
};

TEST(WebUIHelpersTest, FileExtensionOfTheLastElement) {
  struct Case {
    std::string path;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/app.js", true},
                                         {"/assets/x.y.z", true},
                                         {"/.hidden", true},
                                         {"/nodes", false},
                                         {"/nodes/abc", false},
                                         {"/v1.2/nodes", false},
                                         {"/assets.d/", true},
                                         {"", false},
                                         {"///", false}}) {
    EXPECT_EQ(HasFileExtension(c.path), c.want) << c.path;
  }
}

TEST(WebUIHelpersTest, MountPrefix) {
  struct Case {
    std::string base, want;
  };
  for (const Case& c : std::vector<Case>{{"", "/"},
                                         {"  ", "/"},
                                         {"ui", "/ui/"},
                                         {"/ui", "/ui/"},
                                         {" /ui/ ", "/ui/"},
                                         {"a/b", "/a/b/"}}) {
    EXPECT_EQ(MountPrefix(c.base), c.want) << c.base;
  }
}

TEST(WebUIHelpersTest, ValidTreeNames) {
  for (const char* name : {".", "index.html", "assets/app.js", "a/b/c"}) {
    EXPECT_TRUE(ValidTreeName(name)) << name;
  }
  for (const char* name : {"", "/", "/a", "a/", "a//b", "./a", "a/..", "../x", "a/./b"}) {
    EXPECT_FALSE(ValidTreeName(name)) << name;
  }
}

TEST(WebUIHelpersTest, NewServerErrors) {
  api::Router router;
  WebUIConfig cfg;
  cfg.router = &router;
  WebUIConfig no_router;
  const std::vector<EmbeddedFile> no_index = {Text("dist/assets/app.js", kScript)};
  const std::vector<EmbeddedFile> no_dist = {Text("other/index.html", kIndex)};
  struct Case {
    const WebUIConfig* cfg;
    std::vector<EmbeddedFile> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, kFiles, "webui config is required"},
      {&no_router, kFiles, "webui router is required"},
      {&cfg, no_dist, "webui assets not found: open dist: file does not exist"},
      {&cfg, {}, "webui assets not found: open dist: file does not exist"},
      {&cfg, no_index, "webui index missing: open index.html: file does not exist"},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<Server>> got = NewServer(c.cfg, c.files);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Nothing was mounted by the failures.
  EXPECT_EQ(Serve(router, "GET", "/").status, 404);
}

TEST_F(WebUITest, ServesUnderTheMountPrefix) {
  router_.PathPrefix("/ui/api/v1").Handle("GET", "/health", [](api::Request&, api::Response& res) {
    res.body = "health";
  });
  Mount("ui");
  struct Case {
    std::string method, path;
    int status;
    std::string body;      // "index": the index page
    std::string type;      // Content-Type, when given
    std::string location;  // Location, when given
  };
  const std::string index = "index";
  const std::vector<Case> cases = {
      {"GET", "/ui/", 200, index, "text/html; charset=utf-8", ""},
      {"GET", "/ui/nodes/abc", 200, index, "", ""},
      {"GET", "/ui/assets/", 200, index, "", ""},
      {"GET", "/ui/api/v1/nothing", 200, index, "", ""},
      {"GET", "/ui/api/v1/health", 200, "health", "", ""},
      {"GET", "/ui/assets/app-1.js", 200, kScript, "text/javascript; charset=utf-8", ""},
      {"GET", "/ui/assets/%61pp-1.js", 200, kScript, "", ""},
      {"GET", "/ui/assets/app-1.css", 200, "body{}", "text/css; charset=utf-8", ""},
      {"GET", "/ui/assets/icon.svg", 200, "<svg/>", "image/svg+xml", ""},
      {"GET", "/ui/assets/font.woff2", 200, "wOF2", "font/woff2", ""},
      {"GET", "/ui/assets/data.bin", 200, "\x01", "application/octet-stream", ""},
      {"GET", "/ui/assets/nested/x.y.z", 200, "xyz", "", ""},
      {"GET", "/ui/assets/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8",
       ""},
      {"GET", "/ui/.hidden", 404, "404 page not found\n", "", ""},
      {"GET", "/ui/../other/secret.txt", 404, "404 page not found\n", "", ""},
      {"GET", "/ui/assets/app-1.js/", 404, "404 page not found\n", "", ""},
      {"GET", "/ui/assets", 301, "", "", "assets/"},
      {"GET", "/ui/assets/nested?x=1", 301, "", "", "nested/?x=1"},
      {"GET", "/ui/index.html", 301, "", "", "./"},
      {"GET", "/ui/index.html?a=b", 301, "", "", "./?a=b"},
      {"GET", "/ui/%zz", 400, "Bad Request\n", "", ""},
      {"POST", "/ui/", 405, "Method Not Allowed\n", "text/plain; charset=utf-8", ""},
      {"DELETE", "/ui/assets/app-1.js", 405, "Method Not Allowed\n", "", ""},
      {"HEAD", "/ui/assets/app-1.js", 200, kScript, "", ""},
      {"GET", "/ui", 404, "404 page not found\n", "", ""},  // the router's, not the web UI's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    api::Response res = Serve(router_, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body == index ? kIndex : c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
    }
    EXPECT_EQ(res.headers.Get("Location"), c.location);
    if (c.body == index) {
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    }
    if (c.path != "/ui" && c.path != "/ui/api/v1/health") {
      EXPECT_EQ(res.headers.Get("Content-Security-Policy"), kContentSecurityPolicy);
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405) {
      EXPECT_EQ(res.headers.Get("Allow"), "GET, HEAD");
    }
    EXPECT_FALSE(res.headers.Has("Last-Modified"));
    EXPECT_FALSE(res.headers.Has("ETag"));
  }
}

TEST_F(WebUITest, EmptyBasePathMountsAtTheRoot) {
  Mount("");
  EXPECT_EQ(Serve(router_, "GET", "/").body, kIndex);
  EXPECT_EQ(Serve(router_, "GET", "/nodes/abc").headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Serve(router_, "GET", "/assets/icon.svg").body, "<svg/>");
  EXPECT_EQ(Serve(router_, "GET", "/index.html").headers.Get("Location"), "./");
}

TEST_F(WebUITest, ByteRangesAndConditions) {
  Mount("ui");
  const std::string script = kScript;
  const std::string size = std::to_string(script.size());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {{{"Range", "bytes=0-9"}}, 206, script.substr(0, 10), "bytes 0-9/" + size},
      {{{"Range", "bytes=-5"}},
       206,
       script.substr(script.size() - 5),
       "bytes " + std::to_string(script.size() - 5) + "-" + std::to_string(script.size() - 1) +
           "/" + size},
      {{{"Range", "bytes=1000-"}}, 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {{{"Range", "bytes=9-1"}}, 416, "invalid range\n", ""},
      // Ranges adding up to more than the file, or a condition on a version: the whole file.
      {{{"Range", "bytes=0-,0-"}}, 200, script, ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 200, script, ""},
      {{{"If-None-Match", "*"}}, 304, "", ""},
      {{{"If-None-Match", "\"v1\""}}, 200, script, ""},
      {{{"If-Match", "\"v1\""}}, 412, "", ""},
      {{{"If-Match", "*"}}, 200, script, ""},
      {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, script, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    api::Response res = Serve(router_, "GET", "/ui/assets/app-1.js", c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
}

TEST_F(WebUITest, SeveralRangesAreOneMultipartBody) {
  Mount("ui");
  api::Response res = Serve(router_, "GET", "/ui/assets/app-1.js", {{"Range", "bytes=0-2, -3"}});
  ASSERT_EQ(res.status, 206);
  const std::string type(res.headers.Get("Content-Type"));
  const std::string lead = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, lead.size()), lead);
  const std::string boundary = type.substr(lead.size());
  ASSERT_GE(boundary.size(), 30u);
  const std::string script = kScript;
  const std::string size = std::to_string(script.size());
  const std::string last =
      std::to_string(script.size() - 3) + "-" + std::to_string(script.size() - 1);
  const std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-2/" + size +
                           "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                           script.substr(0, 3) + "\r\n--" + boundary + "\r\nContent-Range: bytes " +
                           last + "/" + size +
                           "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                           script.substr(script.size() - 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(res.body, want);
  EXPECT_FALSE(res.headers.Has("Content-Range"));
}

}  // namespace
}  // namespace cv::webui
