#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/api/middleware.h"

namespace cv::api {
namespace {

TEST(MaskedBodyTest, SecretsReadStars) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","secret":"s","accessToken":"a","refresh_token":"r","Password":"p"})",
       R"({"name":"n","secret":"***","accessToken":"***","refresh_token":"***","Password":"***"})"},
      {R"({"registration":{"url":"https://x/#c","imagePng":"AA==","imageText":"##","urls":1}})",
       R"({"registration":{"url":"***","imagePng":"***","imageText":"***","urls":1}})"},
      {R"([{"bootCode":"c"},{"list":[{"clientSecret":{"k":1}}]}])",
       R"([{"bootCode":"***"},{"list":[{"clientSecret":"***"}]}])"},
      {R"("token")", R"("token")"},
      {R"({"token": "abc", "cut)", "(21 bytes)"},
      {"not json", "(8 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(MaskedBody(c.body), c.want);
  }
}

TEST(MaskedBodyTest, LongBodiesAreMaskedThenCut) {
  const std::string body = R"({"secret":"s","pad":")" + std::string(10000, 'x') + "\"}";
  const std::string masked = MaskedBody(body);
  EXPECT_EQ(masked.size(), kLoggedBodyLimit);
  EXPECT_TRUE(masked.starts_with(R"({"secret":"***","pad":"xxx)")) << masked.substr(0, 40);
}

}  // namespace
}  // namespace cv::api
