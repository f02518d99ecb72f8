#include "wireguard/device/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace cv::wireguard::device {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, kAeadKeySize> Key(std::uint8_t seed) {
  std::array<std::uint8_t, kAeadKeySize> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

TEST(ChaCha20Poly1305Test, InteroperatesWithLibsodium) {
  const auto key = Key(1);
  const ChaCha20Poly1305 aead(key);
  const Bytes plaintext(1420, 0x5a);
  const Bytes ad = {1, 2, 3};
  Bytes sealed(plaintext.size() + kAeadTagSize);
  aead.Seal(sealed, 0x0102030405060708, plaintext, ad);

  std::array<std::uint8_t, 12> nonce = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  Bytes expected(sealed.size());
  ASSERT_EQ(sodium_init() >= 0, true);
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), nullptr, plaintext.data(),
                                            plaintext.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), key.data());
  EXPECT_EQ(sealed, expected);
}

TEST(ChaCha20Poly1305Test, OpensInPlaceAndRefusesAlterations) {
  const ChaCha20Poly1305 aead(Key(2));
  const Bytes plaintext = {'d', 'a', 't', 'a'};
  struct Case {
    const char* name;
    std::uint64_t open_counter;
    Bytes ad;
    std::size_t flip;  // byte of the sealed message to alter; past the end: none
    bool want;
  };
  const Case cases[] = {
      {"intact", 7, {9}, 99, true},
      {"altered ciphertext", 7, {9}, 0, false},
      {"altered tag", 7, {9}, 19, false},
      {"other counter", 8, {9}, 99, false},
      {"other associated data", 7, {8}, 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(plaintext.size() + kAeadTagSize);
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
    aead.Seal(buffer, 7, std::span(buffer).first(plaintext.size()), Bytes{9});
    if (c.flip < buffer.size()) buffer[c.flip] ^= 1;
    std::span<std::uint8_t> out = std::span(buffer).first(plaintext.size());
    EXPECT_EQ(aead.Open(out, c.open_counter, buffer, c.ad), c.want);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.want ? plaintext : Bytes(plaintext.size(), 0));
  }
  std::array<std::uint8_t, 0> empty;
  EXPECT_FALSE(aead.Open(empty, 0, Bytes(15)));  // shorter than a tag
}

TEST(XChaCha20Poly1305Test, RoundTrip) {
  const auto key = Key(3);
  std::array<std::uint8_t, kXNonceSize> nonce{};
  nonce[23] = 1;
  const Bytes plaintext(16, 0xab);
  const Bytes ad = {4, 5};
  Bytes sealed(plaintext.size() + kAeadTagSize);
  XChaCha20Poly1305Seal(sealed, key, nonce, plaintext, ad);
  Bytes opened(plaintext.size());
  EXPECT_TRUE(XChaCha20Poly1305Open(opened, key, nonce, sealed, ad));
  EXPECT_EQ(opened, plaintext);
  EXPECT_FALSE(XChaCha20Poly1305Open(opened, key, nonce, sealed, Bytes{4, 6}));
  nonce[0] = 1;
  EXPECT_FALSE(XChaCha20Poly1305Open(opened, key, nonce, sealed, ad));
}

TEST(AeadRunTest, RunMatchesSingleCallsAndAForgeryLeavesTheRestIntact) {
  const std::array<std::uint8_t, kAeadKeySize> key = {1, 2, 3};
  const ChaCha20Poly1305 aead(key);
  struct Case {
    std::uint64_t counter;
    std::size_t size;
    bool forged;  // a bit of the ciphertext or tag flipped before opening
  };
  const Case cases[] = {{0, 0, false},
                        {1, 1420, false},
                        {2, 1420, true},
                        {3, 16, false},
                        {std::uint64_t{1} << 40, 1, true},
                        {5, 100, false}};
  std::vector<Bytes> sealed;
  {
    AeadRun run(aead, AeadRun::Direction::kSeal, std::size(cases));
    for (const Case& c : cases) {
      const Bytes plaintext(c.size, static_cast<std::uint8_t>(c.counter));
      Bytes out(c.size + kAeadTagSize);
      run.Seal(out, c.counter, plaintext);
      sealed.push_back(out);
    }
  }
  AeadRun run(aead, AeadRun::Direction::kOpen, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const Bytes plaintext(c.size, static_cast<std::uint8_t>(c.counter));
    Bytes single(c.size + kAeadTagSize);
    aead.Seal(single, c.counter, plaintext);
    EXPECT_EQ(sealed[i], single);
    Bytes input = sealed[i];
    if (c.forged) input[input.size() / 2] ^= 0x40;
    Bytes opened(c.size);
    ASSERT_EQ(run.Open(opened, c.counter, input), !c.forged);
    if (!c.forged) {
      EXPECT_EQ(opened, plaintext);
    }
  }
}

// A run of one packet, the quiet tunnel's, takes another implementation: it must seal and open
// in place exactly as single calls do, and refuse what they refuse.
TEST(AeadRunTest, RunOfOneMatchesSingleCallsInPlace) {
  const ChaCha20Poly1305 aead(Key(4));
  constexpr std::size_t kNone = SIZE_MAX;
  struct Case {
    const char* name;
    std::uint64_t counter;
    std::size_t size;
    std::uint64_t open_counter;
    std::size_t flip;  // byte of the sealed message to alter, or kNone
    bool want;
  };
  const Case cases[] = {
      {"empty keepalive", 0, 0, 0, kNone, true},
      {"ping", 0x0102030405060708, 96, 0x0102030405060708, kNone, true},
      {"largest sealed in one call", 5, 512, 5, kNone, true},
      {"smallest keying the context", 6, 513, 6, kNone, true},
      {"full size", 9, 1440, 9, kNone, true},
      {"altered full size", 9, 1440, 9, 700, false},
      {"altered ciphertext", 3, 96, 3, 5, false},
      {"altered tag", 3, 96, 3, 96 + 15, false},
      {"other counter", 3, 96, 4, kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plaintext(c.size);
    for (std::size_t i = 0; i < c.size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    Bytes single(c.size + kAeadTagSize);
    aead.Seal(single, c.counter, plaintext);

    Bytes buffer(c.size + kAeadTagSize);
    std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
    AeadRun(aead, AeadRun::Direction::kSeal, 1)
        .Seal(buffer, c.counter, std::span(buffer).first(c.size));
    EXPECT_EQ(buffer, single);

    if (c.flip < buffer.size()) buffer[c.flip] ^= 1;
    const std::span<std::uint8_t> out = std::span(buffer).first(c.size);
    EXPECT_EQ(AeadRun(aead, AeadRun::Direction::kOpen, 1).Open(out, c.open_counter, buffer),
              c.want);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.want ? plaintext : Bytes(c.size, 0));
  }
  std::array<std::uint8_t, 0> empty;
  EXPECT_FALSE(AeadRun(aead, AeadRun::Direction::kOpen, 1).Open(empty, 0, Bytes(15)));
}

}  // namespace
}  // namespace cv::wireguard::device
