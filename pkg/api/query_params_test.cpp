#include "pkg/api/query_params.h"

#include <gtest/gtest.h>

#include <limits>

namespace cv::api {
namespace {

TEST(QueryParamsTest, ParseIntDefault) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 7},   {"12", 12}, {"-3", -3}, {"+4", 4},   {"007", 7},
      {" 5", 7}, {"5 ", 7},  {"ten", 7}, {"1.5", 7},  {"99999999999999999999", 7},
      {"-0", 0}, {"+", 7},   {"-", 7},   {"0x10", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIntDefault(c.text, 7), c.want) << c.text;
}

TEST(QueryParamsTest, ParseBoolDefault) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBoolDefault(word, false)) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBoolDefault(word, true)) << word;
  }
  for (const char* word : {"", "yes", "tRUE", " true", "2"}) {
    EXPECT_TRUE(ParseBoolDefault(word, true)) << word;
    EXPECT_FALSE(ParseBoolDefault(word, false)) << word;
  }
}

TEST(QueryParamsTest, StrictQueryInteger) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string query;
    std::int64_t min, max;
    std::string error;  // empty: want
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0, max, "", 9},
      {"other=1", 0, max, "", 9},
      {"n=0", 0, max, "", 0},
      {"n=9223372036854775807", 0, max, "", max},
      {"n=9223372036854775808", 0, max, "n must be an integer from 0 to 9223372036854775807", 0},
      {"n=-1", 0, max, "n must be an integer from 0 to 9223372036854775807", 0},
      {"n=05", 0, max, "n must be an integer from 0 to 9223372036854775807", 0},
      {"n=%2B5", 0, max, "n must be an integer from 0 to 9223372036854775807", 0},
      {"n=-0", -5, 5, "n must be an integer from -5 to 5", 0},
      {"n=-5", -5, 5, "", -5},
      {"n=201", 1, 200, "n must be an integer from 1 to 200", 0},
      {"n=0", 1, 200, "n must be an integer from 1 to 200", 0},
      {"n=%207", 1, 200, "n must be an integer from 1 to 200", 0},
      {"n=", 1, 200, "n must be one integer", 0},
      {"n", 1, 200, "n must be one integer", 0},
      {"n=1&n=2", 1, 200, "n must be one integer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    base::Result<std::int64_t> got = StrictQueryInteger(req, "n", 9, c.min, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(QueryParamsTest, ParseAndEncode) {
  const auto query = ParseQuery("b=2&a=x+y&a=%C3%A9&bad=%zz&semi=1;2&&c");
  const std::map<std::string, std::vector<std::string>> want = {
      {"a", {"x y", "\xC3\xA9"}}, {"b", {"2"}}, {"c", {""}}};
  EXPECT_EQ(query, want);
  EXPECT_EQ(EncodeQuery(query), "a=x+y&a=%C3%A9&b=2&c=");
  Request req;
  req.query = "name=%20Office%20&name=Home";
  EXPECT_EQ(FirstQueryValue(req, "name"), "Office");
  EXPECT_EQ(QueryValue(req, "name"), " Office ");
  EXPECT_EQ(FirstQueryValue(req, "none"), "");
}

}  // namespace
}  // namespace cv::api
