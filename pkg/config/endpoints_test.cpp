#include "pkg/config/endpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::config {
namespace {

TEST(LocalEndpointTest, EncodesThePathAndDecodesBack) {
  struct Case {
    const char* run_dir;
    const char* want;
  };
  const Case cases[] = {
      {"/run/corvanet", "unix:///run/corvanet/corvad.sock"},
      {"/run/corvanet/", "unix:///run/corvanet/corvad.sock"},
      {"/srv/my run/100%#?", "unix:///srv/my%20run/100%25%23%3F/corvad.sock"},
      {"/srv/a:b@c!$&'()*+,;=", "unix:///srv/a:b@c!$&'()*+,;=/corvad.sock"},
      {"/srv/ünï", "unix:///srv/%C3%BCn%C3%AF/corvad.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_dir);
    const std::string endpoint = LocalEndpointForRunDir(c.run_dir);
    EXPECT_EQ(endpoint, c.want);
    EXPECT_FALSE(ValidateCtrlSocketURL(endpoint));
    auto path = UnixSocketPath(endpoint);
    ASSERT_TRUE(path.ok()) << path.error().Message();
    std::string want_path = c.run_dir;
    if (want_path.back() == '/') want_path.pop_back();
    EXPECT_EQ(*path, want_path + "/corvad.sock");
  }
}

TEST(LocalEndpointTest, RelativeRunFolderBecomesAbsolute) {
  const std::string endpoint = LocalEndpointForRunDir(".Corvanet/run");
  auto path = UnixSocketPath(endpoint);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(path->front(), '/');
  EXPECT_TRUE(path->ends_with("/.Corvanet/run/corvad.sock")) << *path;
}

TEST(UnixSocketPathTest, Refusals) {
  struct Case {
    const char* endpoint;
    const char* want_error;
  };
  const Case cases[] = {
      {"unix://host/x.sock", "invalid control socket URL: unix endpoint must not name a host"},
      {"https://localhost:5180", "\"https://localhost:5180\" is not a unix endpoint"},
      {"unix://", "unix endpoint \"unix://\" names no socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(UnixSocketPath(c.endpoint).error().Message(), c.want_error);
  }
}

}  // namespace
}  // namespace cv::config
