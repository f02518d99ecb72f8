#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/corva/cmd/address_order.h"
#include "cmd/corva/cmd/conntrack.h"
#include "cmd/corva/cmd/devices.h"
#include "cmd/corva/cmd/dns_display.h"
#include "cmd/corva/cmd/dns_resolvers.h"
#include "cmd/corva/cmd/dns_types.h"
#include "cmd/corva/cmd/reachability.h"
#include "cmd/corva/cmd/routes.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {
namespace {

using Compare = int (*)(std::string_view, std::string_view);

// Texts of every kind the orders meet: both families, host bits, bare addresses, zones, texts
// that are no address and the empty text.
const std::vector<std::string> kMixedDestinations = {"10.1.0.0/16",
                                                     "10.0.0.0/8",
                                                     "10.0.0.1/8",
                                                     "9.0.0.0/8",
                                                     "5",
                                                     "10.0.0.1",
                                                     "10.0.0.1/32",
                                                     "0.0.0.0/0",
                                                     "2001:db8::/32",
                                                     "2001:db8::1/32",
                                                     "fe80::1%eth0",
                                                     "::/0",
                                                     "::ffff:10.0.0.1/128",
                                                     "lab-host",
                                                     "",
                                                     "10.1.0.0/16x",
                                                     "255.255.255.255/32",
                                                     "fd00::/8",
                                                     "Z",
                                                     "10.0.0.0/08"};

void ExpectStrictWeakOrder(Compare compare, const std::vector<std::string>& texts) {
  const auto less = [&](const std::string& a, const std::string& b) { return compare(a, b) < 0; };
  const auto equiv = [&](const std::string& a, const std::string& b) {
    return !less(a, b) && !less(b, a);
  };
  for (const std::string& a : texts) {
    EXPECT_FALSE(less(a, a)) << a;
    for (const std::string& b : texts) {
      EXPECT_EQ(compare(a, b), -compare(b, a)) << a << " / " << b;
      for (const std::string& c : texts) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
        }
        if (equiv(a, b) && equiv(b, c)) {
          EXPECT_TRUE(equiv(a, c)) << a << " ~ " << b << " ~ " << c;
        }
      }
    }
  }
}

TEST(AddressOrderTest, RouteAndReachabilityOrdersAreStrictWeakOrders) {
  ExpectStrictWeakOrder(CompareRouteDestinations, kMixedDestinations);
  ExpectStrictWeakOrder(CompareReachabilityAddresses, kMixedDestinations);
}

TEST(AddressOrderTest, PrefixesBeforeOtherTextsWhateverTheirBytes) {
  // By bytes "10.1.0.0/16" < "5" < "9.0.0.0/8", yet 9/8 comes before 10.1/16 by address.
  EXPECT_LT(CompareRouteDestinations("9.0.0.0/8", "10.1.0.0/16"), 0);
  EXPECT_LT(CompareRouteDestinations("10.1.0.0/16", "5"), 0);
  EXPECT_LT(CompareRouteDestinations("9.0.0.0/8", "5"), 0);
  EXPECT_LT(CompareRouteDestinations("10.0.0.0/8", "10.1.0.0/16"), 0);
  EXPECT_LT(CompareRouteDestinations("10.1.0.0/16", "fd00::/8"), 0);
  // Equal masked prefixes written differently keep a fixed order.
  EXPECT_LT(CompareRouteDestinations("10.0.0.0/8", "10.0.0.1/8"), 0);
  EXPECT_LT(CompareReachabilityAddresses("10.0.0.1", "10.0.0.1/32"), 0);
  EXPECT_LT(CompareReachabilityAddresses("2001:db8::/32", "lab-host"), 0);
  EXPECT_GT(CompareReachabilityAddresses("lab-host", ""), 0);
}

std::vector<std::string> RandomDestinations(std::size_t n) {
  std::mt19937 rng(35);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned kind = rng() % 4;
    if (kind == 0) {
      texts.push_back(std::to_string(rng() % 4 + 8) + "." + std::to_string(rng() % 3) + ".0." +
                      std::to_string(rng() % 2) + "/" + std::to_string(rng() % 33));
    } else if (kind == 1) {
      texts.push_back("fd00:" + std::to_string(rng() % 3) + "::" + std::to_string(rng() % 2) + "/" +
                      std::to_string(rng() % 129));
    } else if (kind == 2) {
      texts.push_back(std::to_string(rng() % 12));
    } else {
      texts.push_back(kMixedDestinations[rng() % kMixedDestinations.size()]);
    }
  }
  return texts;
}

// Sorting reads out of range when the comparator is no strict weak order (AddressSanitizer).
TEST(AddressOrderTest, TenThousandRowsSortInOrder) {
  std::vector<IncludedRouteDisplayRow> rows;
  for (const std::string& text : RandomDestinations(10000)) {
    rows.push_back(
        {text, "Active", "", "", std::to_string(rows.size() % 7), "", rows.size() % 3 == 0});
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return CompareIncludedRouteDisplayRows(a, b) < 0; });
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return CompareIncludedRouteDisplayRows(a, b) < 0;
  }));
  const std::vector<std::string> addresses =
      NormalizedReachabilityAddresses(RandomDestinations(10000));
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
    return CompareReachabilityAddresses(a, b) < 0;
  }));
}

TEST(RoutesViewTest, FilterWords) {
  EXPECT_EQ(*ParseRouteFilter({}), "all");
  EXPECT_EQ(*ParseRouteFilter({"exclude"}), "exclude");
  EXPECT_EQ(ParseRouteFilter({"ALL"}).error().Message(),
            "invalid route filter \"ALL\": expected include, exclude, or all");
  EXPECT_EQ(ParseRouteFilter({"a", "b"}).error().Message(), "accepts at most 1 arg(s), received 2");
}

TEST(DNSResolverViewTest, CacheKeysSplitAtTheLastTwoBars) {
  const struct {
    std::string key, name, query_class, type;
  } cases[] = {
      {"example.org.|28|1", "example.org.", "1", "AAAA"},
      {"a|b.|28|1", "a|b.", "1", "AAAA"},
      {" x|y|z.|1|1 ", "x|y|z.", "1", "A"},
      {"nobars.", "nobars.", "", ""},
      {"one|bar", "one|bar", "", ""},
      {"|28|1", "|28|1", "1", "AAAA"},
      {"n.|65000|1", "n.", "1", "65000"},
      {"n.||1", "n.", "1", ""},
  };
  for (const auto& c : cases) {
    const DNSCacheQueryKey key = ParseDNSCacheQueryKey(c.key);
    EXPECT_EQ(key.name, c.name) << c.key;
    EXPECT_EQ(key.query_class, c.query_class) << c.key;
    EXPECT_EQ(key.type, c.type) << c.key;
  }
}

TEST(DNSResolverViewTest, QueryTypesAndLegendCodes) {
  EXPECT_EQ(FormatDNSQueryType("1"), "A");
  EXPECT_EQ(FormatDNSQueryType(" 65 "), "HTTPS");
  EXPECT_EQ(FormatDNSQueryType("54"), "54");
  EXPECT_EQ(FormatDNSQueryType("65536"), "65536");
  EXPECT_EQ(FormatDNSQueryType("-1"), "-1");
  EXPECT_EQ(FormatDNSQueryType("AAAA"), "AAAA");
  EXPECT_EQ(DNSLegendCode(0), "A");
  EXPECT_EQ(DNSLegendCode(25), "Z");
  EXPECT_EQ(DNSLegendCode(26), "AA");
  EXPECT_EQ(DNSLegendCode(701), "ZZ");
  EXPECT_EQ(DNSLegendCode(702), "AAA");
}

TEST(DNSResolverViewTest, FilterIsUnicodeLowerCase) {
  EXPECT_TRUE(MatchesDNSFilter(" aaaa ", {"x", "AAAA"}));
  EXPECT_TRUE(MatchesDNSFilter("ÄRGER", {"ärger.example."}));
  EXPECT_FALSE(MatchesDNSFilter("aaaa", {"A", "x"}));
  EXPECT_TRUE(MatchesDNSFilter("  ", {}));
}

TEST(DurationTextTest, WholeSecondsHalvesAwayFromZero) {
  using std::chrono::milliseconds;
  const base::Time now = base::Time::FromUnix(1'700'000'000, 0);
  const struct {
    base::Duration left;
    std::string text;
  } cases[] = {
      {milliseconds(90'400), "1m30s"},
      {milliseconds(500), "1s"},
      {milliseconds(499), "0s"},
      {milliseconds(-3000), "0s"},
      {std::chrono::hours(1) + std::chrono::seconds(5), "1h0m5s"},
      {std::chrono::minutes(2), "2m0s"},
      {std::chrono::hours(26) + std::chrono::seconds(184), "26h3m4s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatExpires(now.Add(c.left), now), c.text);
    EXPECT_EQ(FormatDNSExpires(now.Add(c.left), now), c.text);
  }
  EXPECT_EQ(FormatExpires(base::Time(), now), "");
  EXPECT_EQ(FormatDNSRelativeTime(now.Add(std::chrono::seconds(-90)), now), "1m30s ago");
  EXPECT_EQ(FormatDNSRelativeTime(now.Add(std::chrono::seconds(5)), now), "0s ago");
}

TEST(DeviceViewTest, PageBoundsBeforeAnyRequest) {
  EXPECT_EQ(ValidateInventoryPage(-1, 0).Message(), "--offset must be at least 0");
  EXPECT_TRUE(IsUsageError(ValidateInventoryPage(-1, 0)));
  EXPECT_EQ(ValidateInventoryPage(0, 0).Message(), "--limit must be from 1 to 200");
  EXPECT_EQ(ValidateInventoryPage(0, 201).Message(), "--limit must be from 1 to 200");
  EXPECT_FALSE(ValidateInventoryPage(0, 200));
  EXPECT_FALSE(ValidateInventoryPage(0, 1));
}

TEST(DeviceViewTest, NamesMatchUnderCaseFolding) {
  EXPECT_TRUE(InventoryQueryNameMatches(" Straße ", "STRAßE"));
  EXPECT_TRUE(InventoryQueryNameMatches("\u212a", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(InventoryQueryNameMatches("  ", ""));
}

// Outside bytes are cleaned in line formats as in tables: no control byte but line feed, none
// in 0x7F-0x9F, an invalid byte shown as U+FFFD.
TEST(DiagnosticViewsTest, OutsideTextIsCleanedOutsideTables) {
  const std::string hostile =
      "a\x1b]0;x\x07"
      "b\xc2\x9b"
      "2J\xff"
      "c";
  std::string text;
  const Writer out = Writer::ToText(&text);
  runshared::RoutesSnapshot routes;
  routes.last_apply_error = hostile;
  ASSERT_FALSE(PrintRoutesTo(out, "all", routes));
  runshared::MasqueradingSnapshot masquerading;
  masquerading.last_apply_error = hostile;
  ASSERT_FALSE(PrintNATRulesTo(out, {}, masquerading));
  runshared::DNSSnapshot dns;
  runshared::DNSSourceResolverSnapshot resolver;
  resolver.source = "net:" + hostile;
  ASSERT_FALSE(PrintDNSResolverTo(out, dns, resolver, base::Time::FromUnix(1, 0)));
  networkinventory::Page page;
  page.destination = {"net", "x", hostile, {}};
  ASSERT_FALSE(PrintPeerInventoryPage(out, page));
  for (unsigned char c : text) {
    EXPECT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
    EXPECT_NE(c, 0x7F);
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(text.find("Last Error: a]0;xb2J\xef\xbf\xbd"
                      "c"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Source:   net:a]0;xb2J\xef\xbf\xbd"
                      "c"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("net:a]0;xb2J\xef\xbf\xbd"
                      "c  "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace cv::corva
