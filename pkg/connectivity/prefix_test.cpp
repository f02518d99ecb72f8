#include "pkg/connectivity/prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::connectivity {
namespace {

TEST(PrefixTest, ParseIPPrefix) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the prefix, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"masked", "10.1.2.3/8", "10.0.0.0/8", true},
      {"IPv4 address", "10.0.0.1", "10.0.0.1/32", true},
      {"IPv6 address with zone", "fe80::1%eth0", "fe80::1/128", true},
      {"IPv6 prefix with blanks", " 2001:DB8::1/32\t", "2001:db8::/32", true},
      {"default route", "0.0.0.0/0", "0.0.0.0/0", true},
      {"empty", "", "IP prefix must not be empty", false},
      {"blank", "  ", "IP prefix must not be empty", false},
      {"length too large", "10.0.0.0/33", R"(invalid IP prefix "10.0.0.0/33": )", false},
      {"not an address", "bogus", R"(invalid IP prefix "bogus": )", false},
      {"two lengths", "10.0.0.0/8/8", R"(invalid IP prefix "10.0.0.0/8/8": )", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Prefix> got = ParseIPPrefix(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->String(), c.want);
      EXPECT_TRUE(got->Addr().Zone().empty());
    } else {
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace cv::connectivity
