#include "pkg/relay/websocket_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cv::relay {
namespace {

TEST(WebSocketFrameTest, MasksAsTheProtocolsExample) {
  // The masked "Hello" of RFC 6455, section 5.7, as a binary message.
  const std::vector<std::uint8_t> hello{'H', 'e', 'l', 'l', 'o'};
  std::vector<std::uint8_t> out(MaskedBinaryFrameSize(hello.size()));
  EncodeMaskedBinaryFrame(hello, {0x37, 0xfa, 0x21, 0x3d}, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d,
                                            0x51, 0x58}));
}

TEST(WebSocketFrameTest, LengthFormsAndPayloadRoundTrip) {
  struct Case {
    std::size_t size;
    std::vector<std::uint8_t> length_bytes;  // after the first byte, mask bit included
  };
  const Case cases[] = {
      {0, {0x80}},
      {125, {0x80 | 125}},
      {126, {0x80 | 126, 0x00, 0x7e}},
      {1452, {0x80 | 126, 0x05, 0xac}},
      {65535, {0x80 | 126, 0xff, 0xff}},
      {65536, {0x80 | 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  const std::array<std::uint8_t, 4> key{0xa1, 0x02, 0xf3, 0x44};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> payload(c.size);
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> out(MaskedBinaryFrameSize(c.size));
    ASSERT_EQ(out.size(), 1 + c.length_bytes.size() + 4 + c.size);
    EncodeMaskedBinaryFrame(payload, key, out);
    EXPECT_EQ(out[0], 0x82);
    const std::size_t key_at = 1 + c.length_bytes.size();
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.begin() + key_at), c.length_bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + key_at, out.begin() + key_at + 4),
              std::vector<std::uint8_t>(key.begin(), key.end()));
    std::vector<std::uint8_t> unmasked(c.size);
    for (std::size_t i = 0; i < c.size; ++i) unmasked[i] = out[key_at + 4 + i] ^ key[i % 4];
    EXPECT_EQ(unmasked, payload);
  }
}

}  // namespace
}  // namespace cv::relay
