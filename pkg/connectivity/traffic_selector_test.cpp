#include "pkg/connectivity/traffic_selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "base/json.h"

namespace cv::connectivity {
namespace {

using base::Json;

TEST(TrafficSelectorTest, ParsePortRange) {
  struct Case {
    std::string name;
    std::string text;
    PortRange want;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"single port", "80", {80, 80}, ""},
      {"range with blanks", " 1000 - 2000 ", {1000, 2000}, ""},
      {"highest port", "65535", {65535, 65535}, ""},
      {"equal ends", "7-7", {7, 7}, ""},
      {"empty", "", {}, "port range must not be empty"},
      {"blank", " \t", {}, "port range must not be empty"},
      {"three parts", "1-2-3", {}, R"(invalid port range "1-2-3")"},
      {"zero", "0", {}, "port must be greater than zero"},
      {"trailing dash", "80-", {}, "port must not be empty"},
      {"leading dash", "-80", {}, "port must not be empty"},
      {"too large", "65536", {}, R"(invalid port "65536": value out of range)"},
      {"far too large",
       "99999999999999999999999",
       {},
       R"(invalid port "99999999999999999999999": value out of range)"},
      {"not a number", "8a", {}, R"(invalid port "8a": invalid syntax)"},
      {"sign", "+80", {}, R"(invalid port "+80": invalid syntax)"},
      {"end below start", "90-80", {}, "port range end 80 is lower than start 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PortRange> got = ParsePortRange(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

TEST(TrafficSelectorTest, PortRangesAreSortedAndMerged) {
  struct Case {
    std::string name;
    std::vector<PortRange> ranges;
    std::vector<PortRange> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"adjacent merge", {{1, 5}, {6, 10}}, {{1, 10}}},
      {"gap stays", {{1, 5}, {7, 9}}, {{1, 5}, {7, 9}}},
      {"contained", {{1, 10}, {3, 4}}, {{1, 10}}},
      {"overlap", {{5, 20}, {1, 8}}, {{1, 20}}},
      {"end zero is the start", {{443, 0}, {443, 443}}, {{443, 443}}},
      {"unsorted", {{30, 40}, {1, 2}, {10, 12}}, {{1, 2}, {10, 12}, {30, 40}}},
      {"top of the port space", {{65535, 0}, {1, 65535}, {65535, 65535}}, {{1, 65535}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<TrafficSelector> got = NormalizeTrafficSelector({}, "", c.ranges, c.ranges);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->source_ports, c.want);
    EXPECT_EQ(got->destination_ports, c.want);
  }
}

TEST(TrafficSelectorTest, Normalize) {
  std::vector<std::string> services = {" web ", "db", "web", "api"};
  std::vector<PortRange> none;
  base::Result<TrafficSelector> got = NormalizeTrafficSelector(services, " UDP\n", none, none);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->service_ids, (std::vector<std::string>{"api", "db", "web"}));
  EXPECT_EQ(got->protocol, "udp");

  struct Case {
    std::string name;
    std::vector<std::string> services;
    std::vector<PortRange> source;
    std::vector<PortRange> destination;
    std::string want;
  };
  const std::vector<Case> errors = {
      {"blank service", {"web", "\t"}, {}, {}, "service ID must not be empty"},
      {"source start zero",
       {},
       {{0, 10}},
       {},
       "source ports: port range start must be greater than zero"},
      {"source reversed", {}, {{5, 4}}, {}, "source ports: port range end 4 is lower than start 5"},
      {"destination start zero",
       {},
       {},
       {{0, 0}},
       "destination ports: port range start must be greater than zero"},
      {"destination reversed",
       {},
       {{1, 2}},
       {{4, 3}},
       "destination ports: port range end 3 is lower than start 4"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.name);
    base::Result<TrafficSelector> failed =
        NormalizeTrafficSelector(c.services, "tcp", c.source, c.destination);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.want);
  }
}

TEST(TrafficSelectorTest, PortRangeJSON) {
  struct Case {
    std::string name;
    PortRange range;
    std::string want;  // JSON text, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"end zero", {443, 0}, R"("443")", true},
      {"equal ends", {443, 443}, R"("443")", true},
      {"range", {1000, 2000}, R"("1000-2000")", true},
      {"start zero", {0, 10}, "port range start must be greater than zero", false},
      {"reversed", {10, 5}, "port range end 5 is lower than start 10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Json> got = c.range.MarshalJSON();
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? got->dump() : got.error().Message(), c.want);
    if (!c.ok) {
      EXPECT_THROW(Json(c.range), Json::exception);
    }
  }

  PortRange range;
  EXPECT_FALSE(range.UnmarshalJSON(Json("1000 - 2000")));
  EXPECT_EQ(range, (PortRange{1000, 2000}));
  base::Error number = range.UnmarshalJSON(Json(80));
  ASSERT_TRUE(number);
  EXPECT_EQ(number.Message(), "port range must be a JSON string");
  EXPECT_EQ(range.UnmarshalJSON(Json("0")).Message(), "port must be greater than zero");
  EXPECT_FALSE(base::Decode<PortRange>(Json(nullptr)).ok());
}

TEST(TrafficSelectorTest, SelectorJSON) {
  EXPECT_EQ(Json(TrafficSelector()).dump(), "{}");

  TrafficSelector full{{"db", "web"}, "tcp", {{1, 10}}, {{443, 0}, {8000, 8080}}};
  const std::string text = R"({"serviceIds":["db","web"],"protocol":"tcp","sourcePorts":["1-10"],)"
                           R"("destinationPorts":["443","8000-8080"]})";
  EXPECT_EQ(Json(full).dump(), text);

  base::Result<Json> parsed = base::Parse(text);
  ASSERT_TRUE(parsed.ok());
  base::Result<TrafficSelector> decoded = base::Decode<TrafficSelector>(*parsed);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->destination_ports, (std::vector<PortRange>{{443, 443}, {8000, 8080}}));
  EXPECT_EQ(decoded->service_ids, full.service_ids);

  base::Result<Json> nulls = base::Parse(R"({"serviceIds":null,"sourcePorts":null,"x":1})");
  ASSERT_TRUE(nulls.ok());
  base::Result<TrafficSelector> empty = base::Decode<TrafficSelector>(*nulls);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, TrafficSelector());

  base::Result<Json> bad_port = base::Parse(R"({"sourcePorts":["0"]})");
  ASSERT_TRUE(bad_port.ok());
  EXPECT_FALSE(base::Decode<TrafficSelector>(*bad_port).ok());
  EXPECT_FALSE(base::Decode<TrafficSelector>(Json::array()).ok());
}

// The directly written text against the canonicaliser over the selector's JSON form.
TEST(TrafficSelectorTest, CanonicalSelectorIsTheCanonicalisedJSON) {
  struct Case {
    std::string name;
    TrafficSelector selector;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"protocol only", {{}, "tcp", {}, {}}},
      {"service ids only", {{"db", "web"}, "", {}, {}}},
      {"source ports only", {{}, "", {{1, 10}}, {}}},
      {"destination ports only", {{}, "", {}, {{443, 443}}}},
      {"every member", {{"api", "db"}, "udp", {{53, 0}, {1000, 2000}}, {{1, 65535}}}},
      {"ends of 0 and the highest port", {{}, "", {{7, 0}, {65535, 0}}, {{65535, 65535}}}},
      {"ranges kept in their order", {{}, "", {{9, 12}, {1, 2}}, {{443, 0}, {80, 80}}}},
      {"escapes in service ids",
       {{"a\"b", "c\\d", "tab\tnl\n", std::string("nul\0x", 5), "\x01\x1f\x7f"}, "", {}, {}}},
      {"non-ASCII service ids",
       {{"Z\xc3\xbcrich", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xc2\xa0"}, "", {}, {}}},
      {"unnormalised texts", {{" web ", "", "web"}, " TCP\"", {}, {}}},
      {"protocol with escapes", {{}, "\\\b\f\r/", {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> want = base::Canonicalize(Json(c.selector));
    ASSERT_TRUE(want.ok()) << want.error().Message();
    std::string got = "prefix:";
    EXPECT_FALSE(AppendCanonicalSelector(got, c.selector));
    EXPECT_EQ(got, "prefix:" + *want);
  }

  const std::vector<Case> failing = {
      {"service id not UTF-8", {{"ok", "w\x80"}, "", {}, {}}},
      {"protocol not UTF-8", {{}, "tc\xff", {}, {}}},
      {"truncated sequence", {{"\xe2\x82"}, "", {}, {}}},
      {"encoded surrogate", {{}, "\xed\xa0\x80", {}, {}}},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> want = base::Canonicalize(Json(c.selector));
    ASSERT_FALSE(want.ok());
    std::string got;
    EXPECT_EQ(AppendCanonicalSelector(got, c.selector).Message(), want.error().Message());
  }

  // A range that has no JSON form fails with MarshalJSON's error.
  const TrafficSelector no_form{{}, "", {}, {{0, 10}}};
  // Into a value built beforehand: a throw inside Json's converting constructor leaks what it
  // had built.
  Json encoded;
  EXPECT_THROW(to_json(encoded, no_form), Json::exception);
  const PortRange no_text{0, 10};
  std::string got;
  EXPECT_EQ(AppendCanonicalSelector(got, no_form).Message(),
            no_text.MarshalJSON().error().Message());
}

}  // namespace
}  // namespace cv::connectivity
