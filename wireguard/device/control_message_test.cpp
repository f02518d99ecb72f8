#include "wireguard/device/control_message.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace cv::wireguard::device {
namespace {

std::array<std::uint8_t, kAeadKeySize> Key(std::uint8_t fill) {
  std::array<std::uint8_t, kAeadKeySize> key;
  key.fill(fill);
  return key;
}

std::uint64_t ReadUint64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// The sender's keypair and the receiver's key for the same direction.
struct Session {
  Session() : sender(Key(1), Key(2)), receiver(Key(2), Key(1)) {
    sender.created = Clock::now();
    sender.remote_index = 0x0a0b0c0d;
  }
  Keypair sender;
  Keypair receiver;
};

TEST(ProbeTokenTest, RoundTripsAsEightLittleEndianBytes) {
  for (std::uint64_t token : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708},
                              std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(token);
    const auto bytes = EncodeProbeToken(token);
    EXPECT_EQ(ReadUint64(bytes), token);
    EXPECT_EQ(DecodeProbeToken(bytes), token);
  }
  const std::vector<std::uint8_t> seven(7), nine(9);
  EXPECT_FALSE(DecodeProbeToken(seven).has_value());
  EXPECT_FALSE(DecodeProbeToken(nine).has_value());
  EXPECT_FALSE(DecodeProbeToken({}).has_value());
}

TEST(SealControlMessageTest, LayoutAndCryptographyOfTransportData) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> payload;
    std::size_t want_size;
  };
  const auto token = EncodeProbeToken(0x1122334455667788);
  const Case cases[] = {
      {"peer-closing notice", kMessagePeerClosingType, {}, 32},
      {"probe", kMessageProbeType, {token.begin(), token.end()}, 40},
      {"acknowledgement", kMessageProbeAckType, {token.begin(), token.end()}, 40},
  };
  Session session;
  std::uint64_t want_counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, kMaxControlMessageSize> out{};
    const std::size_t size =
        SealControlMessage(session.sender, c.type, c.payload, Clock::now(), out);
    ASSERT_EQ(size, c.want_size);
    const std::span<const std::uint8_t> message(out.data(), size);
    EXPECT_EQ(message[0], c.type);
    EXPECT_EQ(message[1] | message[2] | message[3], 0);
    EXPECT_EQ(message[4], 0x0d);
    EXPECT_EQ(message[7], 0x0a);
    // Counters are taken from the keypair in turn.
    const std::uint64_t counter = ReadUint64(message.subspan(8));
    EXPECT_EQ(counter, want_counter++);
    std::vector<std::uint8_t> opened(size - kMessageTransportSize);
    ASSERT_TRUE(session.receiver.receive.Open(opened, counter, message.subspan(16)));
    EXPECT_EQ(opened, c.payload);
  }
  EXPECT_EQ(session.sender.send_nonce.load(), 3u);
}

TEST(SealControlMessageTest, UnusableKeypairSealsNothing) {
  struct Case {
    const char* name;
    std::uint64_t nonce;
    Clock::duration age;
    std::size_t want_size;
    std::uint64_t want_nonce_after;
  };
  const Case cases[] = {
      {"last counter", kRejectAfterMessages - 1, {}, 32, kRejectAfterMessages},
      {"exhausted", kRejectAfterMessages, {}, 0, kRejectAfterMessages},
      {"past the limit", kRejectAfterMessages + 7, {}, 0, kRejectAfterMessages + 7},
      {"almost too old", 0, kRejectAfterTime - std::chrono::seconds(1), 32, 1},
      {"too old", 0, kRejectAfterTime, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    const Clock::time_point now = session.sender.created + c.age;
    session.sender.send_nonce = c.nonce;
    std::array<std::uint8_t, kMaxControlMessageSize> out{};
    EXPECT_EQ(SealControlMessage(session.sender, kMessagePeerClosingType, {}, now, out),
              c.want_size);
    EXPECT_EQ(session.sender.send_nonce.load(), c.want_nonce_after);
  }
}

TEST(TakeControlCounterTest, PinsAnExhaustedCounter) {
  Session session;
  // Another sender moved the counter past the limit after the usability check.
  session.sender.send_nonce = kRejectAfterMessages + 100;
  EXPECT_FALSE(TakeControlCounter(session.sender).has_value());
  EXPECT_EQ(session.sender.send_nonce.load(), kRejectAfterMessages);
  session.sender.send_nonce = 41;
  EXPECT_EQ(TakeControlCounter(session.sender), 41u);
  EXPECT_EQ(session.sender.send_nonce.load(), 42u);
}

}  // namespace
}  // namespace cv::wireguard::device
