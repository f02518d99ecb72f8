// Parsed packets for the tracker's tests and benchmarks. A TestPacket owns the bytes that its
// parsed view points into; it moves but never copies, so the view stays valid.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace cv::platct::testing {

using platpacket::testing::Bytes;

class TestPacket {
 public:
  explicit TestPacket(Bytes raw) : raw_(std::move(raw)) {
    base::Result<platpacket::Packet> parsed = platpacket::ParsePacket(raw_);
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    if (parsed.ok()) packet_ = *parsed;
  }
  TestPacket(TestPacket&&) = default;
  TestPacket& operator=(TestPacket&&) = default;
  TestPacket(const TestPacket&) = delete;
  TestPacket& operator=(const TestPacket&) = delete;

  const platpacket::Packet& operator*() const { return packet_; }
  const platpacket::Packet* operator->() const { return &packet_; }
  const Bytes& raw() const { return raw_; }
  std::int64_t size() const { return static_cast<std::int64_t>(raw_.size()); }

 private:
  Bytes raw_;
  platpacket::Packet packet_;
};

inline bool IsIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

inline Bytes IPPacket(std::string_view src, std::string_view dst, std::uint8_t protocol,
                      const Bytes& transport) {
  if (IsIPv6(src)) return platpacket::testing::IPv6(src, dst, protocol, transport);
  return platpacket::testing::IPv4(src, dst, protocol, transport);
}

inline TestPacket UDP(std::string_view src, std::uint16_t src_port, std::string_view dst,
                      std::uint16_t dst_port, const Bytes& payload = {}) {
  return TestPacket(IPPacket(src, dst, 17, platpacket::testing::UDP(src_port, dst_port, payload)));
}

inline TestPacket TCP(std::string_view src, std::uint16_t src_port, std::string_view dst,
                      std::uint16_t dst_port, std::uint8_t flags, const Bytes& payload = {}) {
  return TestPacket(
      IPPacket(src, dst, 6, platpacket::testing::TCP(src_port, dst_port, flags, payload)));
}

// type 8 / 0 for IPv4, 128 / 129 for IPv6.
inline TestPacket Echo(std::string_view src, std::string_view dst, std::uint8_t type,
                       std::uint16_t id) {
  return TestPacket(IPPacket(src, dst, IsIPv6(src) ? 58 : 1, platpacket::testing::Echo(type, id)));
}

// An ICMP (or ICMPv6) error from src to dst quoting the given packet bytes.
inline TestPacket ICMPError(std::string_view src, std::string_view dst, std::uint8_t type,
                            std::uint8_t code, const Bytes& quoted) {
  return TestPacket(
      IPPacket(src, dst, IsIPv6(src) ? 58 : 1, platpacket::testing::ICMP(type, code, quoted)));
}

// Two trackers' flows, each list in the same order, alike field by field.
inline void ExpectSameFlows(const std::vector<FlowSnapshot>& got,
                            const std::vector<FlowSnapshot>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].generation, want[i].generation);
    EXPECT_EQ(got[i].forward_tuple, want[i].forward_tuple);
    EXPECT_EQ(got[i].wire_mapping, want[i].wire_mapping);
    EXPECT_EQ(got[i].tcp_state, want[i].tcp_state);
    EXPECT_EQ(got[i].expires_at, want[i].expires_at);
    EXPECT_EQ(got[i].traffic, want[i].traffic);
  }
}

}  // namespace cv::platct::testing
