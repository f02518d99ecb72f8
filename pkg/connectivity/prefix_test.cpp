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

// The in-place check of plain IPv4 addresses agrees with the parser, near its edges too.
TEST(PrefixTest, IsIPPrefixAgreesWithTheParser) {
  const std::vector<std::string> texts = {
      "100.64.0.1",  "0.0.0.0",      "255.255.255.255", "1.2.3.4",     "10.0.0.10",
      "256.1.1.1",   "1.2.3.256",    "01.2.3.4",        "1.2.3.04",    "1.2.3.00",
      "1.2.3",       "1.2.3.4.5",    "1..2.3",          ".1.2.3",      "1.2.3.",
      "1.2.3.4 ",    " 1.2.3.4",     "1.2.3.4/24",      "1.2.3.4/33",  "1.2.3.a",
      "1.2.3.-4",    "1000.2.3.4",   "::1",             "fe80::1%eth0", "::ffff:1.2.3.4",
      "",            "  ",           "bogus",           "1.2.3.4%eth0", "1.2.3.4:80",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(IsIPPrefix(text), ParseIPPrefix(text).ok()) << '"' << text << '"';
  }
}

// The shortcut for IPv4 prefixes without host bits gives what masking gives, for every family.
TEST(PrefixTest, MaskedPrefixAgreesWithMasked) {
  std::vector<base::Prefix> prefixes = {
      base::Prefix(),
      base::PrefixFrom(base::MustParseAddr("1.2.3.4"), 40),  // invalid: too long
  };
  for (const char* text :
       {"0.0.0.0/0", "1.0.0.0/0", "10.0.0.0/8", "10.0.0.1/8", "10.128.0.0/9", "10.192.0.0/9",
        "100.64.3.127/32", "100.64.3.127/31", "255.255.255.255/32", "255.255.255.254/31",
        "::ffff:10.1.2.3/104", "2001:db8::1/32", "2001:db8::/32", "::/0"}) {
    prefixes.push_back(base::MustParsePrefix(text));
  }
  for (const base::Prefix& prefix : prefixes) {
    const base::Prefix masked = MaskedPrefix(prefix);
    EXPECT_EQ(masked, prefix.Masked()) << prefix.String();
    EXPECT_EQ(masked.String(), prefix.Masked().String());
  }
}

// The written text is the prefix's own, appended to what is there, for each family and at the
// edges of the decimal fields.
TEST(PrefixTest, AppendPrefixTextWritesTheText) {
  std::vector<base::Prefix> prefixes = {
      base::Prefix(),
      base::PrefixFrom(base::MustParseAddr("1.2.3.4"), 40),  // invalid: too long
  };
  for (const char* text : {"0.0.0.0/0", "255.255.255.255/32", "100.64.3.127/32", "10.0.0.0/8",
                           "9.10.99.100/9", "1.2.3.4/17", "::/0", "2001:db8::/32",
                           "::ffff:1.2.3.4/128", "fe80::1/64"}) {
    prefixes.push_back(base::MustParsePrefix(text));
  }
  for (const base::Prefix& prefix : prefixes) {
    std::string out = "[";
    AppendPrefixText(out, prefix);
    EXPECT_EQ(out, "[" + prefix.String());
  }
}

}  // namespace
}  // namespace cv::connectivity
