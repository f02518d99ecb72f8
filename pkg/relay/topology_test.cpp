#include "pkg/relay/topology.h"
#include "pkg/relay/node_address.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace cv::relay {
namespace {

Server S(std::string hostname, std::string ipv4 = "", std::string zone = "z") {
  Server s;
  s.hostname = std::move(hostname);
  s.ipv4 = std::move(ipv4);
  s.zone_id = std::move(zone);
  return s;
}

Zone Z(std::string id, Servers servers) {
  Zone z;
  z.id = std::move(id);
  z.servers = std::move(servers);
  return z;
}

Region R(std::string id, Zones zones, std::string name = "") {
  Region r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.zones = std::move(zones);
  return r;
}

TEST(TopologyTest, Equality) {
  struct Case {
    std::string name;
    Topology a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"addresses differ",
       {{R("r", {Z("z", {S("a", "192.0.2.1", "z1")})})}},
       {{R("r", {Z("z", {S("a", "192.0.2.9", "z2")})})}},
       true},
      {"zone order",
       {{R("r", {Z("1", {}), Z("2", {})})}},
       {{R("r", {Z("2", {}), Z("1", {})})}},
       false},
      {"server order",
       {{R("r", {Z("z", {S("a"), S("b")})})}},
       {{R("r", {Z("z", {S("b"), S("a")})})}},
       false},
      {"region name", {{R("r", {}, "x")}}, {{R("r", {}, "y")}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equal(c.b), c.want);
  }
  EXPECT_TRUE(EqualIDs(Regions{R("r", {}, "x")}, Regions{R("r", {Z("z", {})}, "y")}));
}

TEST(TopologyTest, SearchesAndTexts) {
  EXPECT_EQ(LogString(Servers{}), "<none>");
  EXPECT_EQ(LogString(Servers{S("")}), "[<empty>]");
  EXPECT_EQ(LogString(Servers{S("a"), S("b")}), "[\"a\", \"b\"]");
  EXPECT_EQ(Hostnames({S("a"), S(""), S("a")}), (std::vector<std::string>{"a", "a"}));
  Zone first = Z("z", {S("one")});
  first.name = "first";
  const Topology t{{R("r1", {first}), R("r2", {Z("z", {S("two")})})}};
  EXPECT_EQ(t.FindZone("z").first.name, "first");
  EXPECT_EQ(t.FindServer("two").first.hostname, "two");
  EXPECT_FALSE(t.FindServer("three").second);
  EXPECT_EQ(t.GetRegionIndex("r2"), 1);
  EXPECT_EQ(t.Servers().size(), 2u);

  const Region r = R("r", {Z("empty", {}), Z("z", {S("a"), S("b")})});
  EXPECT_EQ(r.FindPrimaryServer({}, Server{}).hostname, "a");
  EXPECT_EQ(r.FindPrimaryServer({"a"}, Server{}).hostname, "b");
  EXPECT_EQ(r.FindPrimaryServer({"a"}, S("b")).hostname, "");
}

TEST(TopologyTest, LatencyAndMeasurementTexts) {
  EXPECT_EQ(LatencyToLogString(0.01234567), "12.3ms");
  EXPECT_EQ(LatencyToLogString(0), "0s");
  EXPECT_EQ(LatencyToLogString(1.5), "1.5s");
  Measurement m{.is_reachable = true, .latency = 0.01234567, .connection_count = 3, .error = ""};
  EXPECT_EQ(m.LogString(), "reachable, latency 12.3ms");
  m.error = "bad marker";
  EXPECT_EQ(m.LogString(), "unreachable: bad marker");
  RegionMeasurement rm;
  rm.region_id = "eu";
  EXPECT_EQ(rm.LogString(), "eu: unreachable");
  EXPECT_EQ(StringOrEmpty(""), "<empty>");
  EXPECT_EQ(StringOrEmpty("a\"b"), "\"a\\\"b\"");
}

TEST(TopologyTest, RandomIntervalAroundAndDefaults) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds d = RandomIntervalAround(std::chrono::seconds(1));
    ASSERT_GE(d, milliseconds(500));
    ASSERT_LT(d, milliseconds(1500));
  }
  EXPECT_EQ(RandomIntervalAround(nanoseconds(1)), nanoseconds(0));
  const Timings t = Timings{.probe_interval = nanoseconds(-1),
                            .probe_timeout = std::chrono::seconds(7),
                            .probe_request_timeout = {}}
                        .WithDefaults();
  EXPECT_EQ(t.probe_interval, std::chrono::seconds(300));
  EXPECT_EQ(t.probe_timeout, std::chrono::seconds(7));
  EXPECT_EQ(t.probe_request_timeout, std::chrono::seconds(5));
  const Thresholds th = Thresholds{}.WithDefaults();
  EXPECT_EQ(th.relative_latency_threshold, 0.1);
  EXPECT_EQ(th.absolute_latency_threshold, milliseconds(5));
  EXPECT_EQ(th.smoothing_time_constant, 300);
}

TEST(NodeAddressTest, DigestOfTheSerial) {
  const NodeAddress a = NodeAddressFromSerial("abc");
  // BLAKE2s-256("abc"), RFC 7693 appendix B, in Base64.
  EXPECT_EQ(a.Base64(), "UIxejDJ8FOLhpyujTutFLzdFiyCe1jopTZmbTIZnWYI=");
  EXPECT_EQ(a.Base64().size(), 44u);
  EXPECT_EQ(a.Network(), "node-relay");
}

TEST(NodeAddressTest, Base62IsTheBigEndianNumberInFortyThreeDigits) {
  struct Case {
    std::string name;
    NodeAddress address;
    std::string want;
  };
  auto ending_in = [](std::uint8_t low) {
    NodeAddress::Bytes bytes{};
    bytes.back() = low;
    return NodeAddress(bytes);
  };
  NodeAddress::Bytes ones;
  ones.fill(0xff);
  const std::string zeros(42, '0');
  const std::vector<Case> cases = {
      {"zero", NodeAddress(), zeros + "0"},
      {"one", ending_in(1), zeros + "1"},
      {"last digit", ending_in(61), zeros + "z"},
      {"carry", ending_in(62), std::string(41, '0') + "10"},
      {"largest", NodeAddress(ones), "yhjskwdA6OZ1AL1YmHWZWm8LLG7HjnuCA2j5rOw8Xp1"},
      // As Python computes it: the digest read as one integer.
      {"digest of abc", NodeAddressFromSerial("abc"),
       "J6EGrMPYd7haPWTgb7cB0ZXerbWNAYnC5jfaMD8oRPu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.address.Base62(), c.want);
  }
}

}  // namespace
}  // namespace cv::relay
