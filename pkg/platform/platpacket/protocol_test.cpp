#include "pkg/platform/platpacket/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::platpacket {
namespace {

TEST(ProtocolTest, ParseProtocolAccepts) {
  struct Case {
    std::string text;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"tcp", 6}, {" TCP ", 6}, {"Udp", 17},  {"\ticmp\n", 1}, {"ICMPv6", 58},
      {"006", 6}, {"0", 0},     {"255", 255}, {" 47 ", 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Protocol> got = ParseProtocol(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Number(), c.want);
  }
}

TEST(ProtocolTest, ParseProtocolRejects) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty protocol"},
      {"  \t", "empty protocol"},
      {"256", "invalid numeric protocol \"256\""},
      {" 300 ", "invalid numeric protocol \" 300 \""},
      {"99999999999999999999999", "invalid numeric protocol \"99999999999999999999999\""},
      {"gre", "unknown protocol \"gre\""},
      {"-1", "unknown protocol \"-1\""},
      {"+6", "unknown protocol \"+6\""},
      {"t\"cp", "unknown protocol \"t\\\"cp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Protocol> got = ParseProtocol(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ProtocolTest, TextAndClasses) {
  struct Case {
    std::uint8_t number;
    std::string text;
    bool uses_ports;
    bool numeric;
  };
  const Case cases[] = {
      {1, "icmp", false, false},    {6, "tcp", true, false}, {17, "udp", true, false},
      {58, "icmpv6", false, false}, {47, "47", false, true}, {0, "0", false, true},
      {255, "255", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Protocol protocol(c.number);
    EXPECT_EQ(protocol.String(), c.text);
    EXPECT_EQ(fmt::format("{}", protocol), c.text);
    EXPECT_EQ(protocol.UsesPorts(), c.uses_ports);
    EXPECT_EQ(protocol.IsNumeric(), c.numeric);
  }
}

TEST(ProtocolTest, AddressFamilyText) {
  EXPECT_EQ(kFamilyIPv4.String(), "ipv4");
  EXPECT_EQ(kFamilyIPv6.String(), "ipv6");
  EXPECT_EQ(AddressFamily().String(), "");
  EXPECT_NE(kFamilyIPv4, kFamilyIPv6);
  EXPECT_LT(AddressFamily(), kFamilyIPv4);
  EXPECT_LT(kFamilyIPv4, kFamilyIPv6);
}

}  // namespace
}  // namespace cv::platpacket
