#include "pkg/api/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::api {
namespace {

Endpoint Parse(std::string_view url) {
  base::Result<Endpoint> endpoint = ParseEndpoint(url);
  EXPECT_TRUE(endpoint.ok()) << url;
  return endpoint.ok() ? *endpoint : Endpoint{};
}

TEST(EndpointTest, PathPrefixUnderBasePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/api/v1"},     {"/", "/api/v1"},     {"x", "/x/api/v1"},     {"/x", "/x/api/v1"},
      {"x/", "/x/api/v1"}, {"/x/", "/x/api/v1"}, {"a/b", "/a/b/api/v1"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(APIPathPrefix(base), want) << base;
}

TEST(EndpointTest, AllowedOriginsByEndpoint) {
  const std::vector<std::string> web_view = {
      "app://corvanet",  "corvanet://corvanet",       "corvanet://corvanet.localhost:34115",
      "http://corvanet", "http://corvanet.localhost", "https://corvanet"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), web_view.begin(), web_view.end());
    return head;
  };
  EXPECT_EQ(BuildAllowedOrigins(Parse("https://localhost:5180")),
            with({"https://localhost:5180", "https://127.0.0.1:5180"}));
  EXPECT_EQ(BuildAllowedOrigins(Parse("https://127.0.0.1:5180")),
            with({"https://127.0.0.1:5180", "https://localhost:5180"}));
  EXPECT_EQ(BuildAllowedOrigins(Parse("https://agent.lan:5180")), with({"https://agent.lan:5180"}));
  EXPECT_EQ(BuildAllowedOrigins(Parse("https://localhost")),
            with({"https://localhost", "https://127.0.0.1"}));
  EXPECT_EQ(BuildAllowedOrigins(Parse("http://127.0.0.1:5180")), web_view);
  EXPECT_EQ(BuildAllowedOrigins(Parse("unix:///run/corvad.sock")), web_view);
  EXPECT_EQ(SingleUserOrigins(Parse("http://127.0.0.1:5180")), with({"http://127.0.0.1:5180"}));

  const std::vector<std::string> allowed = BuildAllowedOrigins(Parse("https://localhost:5180"));
  EXPECT_TRUE(IsAllowedOrigin(allowed, "https://localhost:5180"));
  for (const char* refused : {"", "https://localhost:5180/", "HTTPS://localhost:5180",
                              "http://localhost:5173", "https://evil.example"}) {
    EXPECT_FALSE(IsAllowedOrigin(allowed, refused)) << refused;
  }
}

TEST(EndpointTest, HostHeaderAndLoopback) {
  const Endpoint endpoint = Parse("http://127.0.0.2:5180");
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"localhost", true},
                                         {"localhost:5180", true},
                                         {"127.0.0.1:9", true},
                                         {"127.0.0.2:5180", true},
                                         {"127.0.0.2", true},
                                         {"evil.example", false},
                                         {"evil.example:5180", false},
                                         {"localhost.evil.example", false},
                                         {"", false}}) {
    EXPECT_EQ(IsAllowedHost(endpoint, c.host), c.allowed) << c.host;
  }
  for (const char* host : {"localhost", "127.0.0.1", "127.5.6.7"})
    EXPECT_TRUE(IsLoopbackHost(host));
  for (const char* host : {"0.0.0.0", "10.0.0.1", "example.com", "", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  EXPECT_FALSE(ParseEndpoint("::not a url").ok());
}

}  // namespace
}  // namespace cv::api
