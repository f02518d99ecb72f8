#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace cv::base {
namespace {

TEST(EncodeJSONTextTest, ReplacesInvalidBytesAndEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"host\xff", "\"host\xEF\xBF\xBD\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},  // a sequence cut short
      {"a\xC3\xA9", "\"a\xC3\xA9\""},
      {"<b>&", "\"\\u003cb\\u003e\\u0026\""},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "\"x\\u2028y\\u2029\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // a neighbour of the separators stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJSONText(Json(c.text)), c.want) << c.text;
  }
}

TEST(EncodeJSONTextTest, InvalidKeyAndIndent) {
  Json value = Json::object();
  value["name\xfe"] = Json::array({1, "<"});
  EXPECT_EQ(EncodeJSONText(value), "{\"name\xEF\xBF\xBD\":[1,\"\\u003c\"]}");
  EXPECT_EQ(EncodeJSONText(value, 2),
            "{\n  \"name\xEF\xBF\xBD\": [\n    1,\n    \"\\u003c\"\n  ]\n}");
}

}  // namespace
}  // namespace cv::base
