#include "pkg/platform/plattun/packet_context.h"

#include <gtest/gtest.h>

#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace cv::plattun {
namespace {

namespace build = platpacket::testing;

TEST(PacketContextTest, ParsesOnceUntilInvalidated) {
  build::Bytes raw = build::IPv4("10.0.0.1", "10.0.0.2", 17, build::UDP(1000, 2000));
  const base::Time now = base::Time::FromUnix(1700000000, 0);
  PacketContext context(kDirectionInbound, raw, now);
  EXPECT_EQ(context.Direction(), "inbound");
  EXPECT_EQ(context.Now(), now);
  EXPECT_EQ(context.RawPacket().data(), raw.data());

  const base::Result<platpacket::Packet>& parsed = context.ParsedPacket();
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->dst_port, 2000);

  // A rewrite in place is seen only after the parse is invalidated.
  build::PutBE16(raw, 22, 3000);
  EXPECT_EQ(&context.ParsedPacket(), &parsed);
  EXPECT_EQ(context.ParsedPacket()->dst_port, 2000);
  context.InvalidateParsedPacket();
  EXPECT_EQ(context.ParsedPacket()->dst_port, 3000);
}

TEST(PacketContextTest, KeepsTheParseError) {
  build::Bytes raw =
      build::Truncated(build::IPv4("10.0.0.1", "10.0.0.2", 6, build::TCP(1, 2, 0)), 30);
  PacketContext context(kDirectionOutbound, raw, base::Time());
  ASSERT_FALSE(context.ParsedPacket().ok());
  EXPECT_TRUE(context.ParsedPacket().error().Is(platpacket::ErrMalformedPacket));
}

}  // namespace
}  // namespace cv::plattun
