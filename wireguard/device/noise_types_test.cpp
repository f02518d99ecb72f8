#include "wireguard/device/noise_types.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::wireguard::device {
namespace {

const std::string kHex = "c0e5a1a4f1e9c5c1d1b9d9f6d8a7e5c3b1a0f9e8d7c6b5a4938271605f4e3d2f";

TEST(NoiseKeyTest, HexParsing) {
  struct Case {
    const char* name;
    std::string input;
    const char* want_error;  // empty: success
  };
  const Case cases[] = {
      {"lower case", kHex, ""},
      {"upper case", "C0E5A1A4F1E9C5C1D1B9D9F6D8A7E5C3B1A0F9E8D7C6B5A4938271605F4E3D2F", ""},
      {"odd length", kHex.substr(1), "encoding/hex: odd length hex string"},
      {"bad digit", "g" + kHex.substr(1), "encoding/hex: invalid byte: U+0067 'g'"},
      {"bad last digit of odd length", kHex.substr(2) + "z",
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"control byte", std::string("\x01") + kHex.substr(1), "encoding/hex: invalid byte: U+0001"},
      {"Latin-1 byte", std::string("\xe9") + kHex.substr(1),
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"62 digits", kHex.substr(2), "hex string does not fit the slice"},
      {"66 digits", kHex + "00", "hex string does not fit the slice"},
      {"empty", "", "hex string does not fit the slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoisePublicKey key;
    key.fill(7);
    const base::Error err = key.FromHex(c.input);
    EXPECT_EQ(err.Message(), c.want_error);
    if (err) {
      EXPECT_EQ(key, NoisePublicKey{[] {
                  KeyBytes sevens;
                  sevens.fill(7);
                  return sevens;
                }()});
    } else {
      EXPECT_EQ(key[0], 0xc0);
      EXPECT_EQ(key[31], 0x2f);
    }
  }
}

TEST(NoiseKeyTest, PrivateKeysAreClamped) {
  NoisePrivateKey key;
  ASSERT_TRUE(key.FromHex(std::string(64, 'f')).ok());
  EXPECT_EQ(key[0], 0xf8);
  EXPECT_EQ(key[31], 0x7f);

  const std::string zero(64, '0');
  ASSERT_TRUE(key.FromHex(zero).ok());
  EXPECT_EQ(key[31], 0x40);
  EXPECT_FALSE(key.IsZero());
  ASSERT_TRUE(key.FromMaybeZeroHex(zero).ok());
  EXPECT_TRUE(key.IsZero());
  ASSERT_TRUE(key.FromMaybeZeroHex(std::string(64, 'f')).ok());
  EXPECT_EQ(key[0], 0xf8);

  NoisePresharedKey psk;
  ASSERT_TRUE(psk.FromHex(std::string(64, 'f')).ok());
  EXPECT_EQ(psk[0], 0xff);  // preshared keys are not clamped
}

TEST(NoiseKeyTest, EqualsAndIsZero) {
  NoisePublicKey a;
  NoisePublicKey b;
  ASSERT_TRUE(a.FromHex(kHex).ok());
  b = a;
  EXPECT_TRUE(a.Equals(b));
  b[31] ^= 1;
  EXPECT_FALSE(a.Equals(b));
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(NoisePublicKey{}.IsZero());
}

TEST(NoiseKeyTest, SharedSecretAgreesAndRefusesLowOrderPoints) {
  const NoisePrivateKey a = NewPrivateKey().value();
  const NoisePrivateKey b = NewPrivateKey().value();
  EXPECT_FALSE(a.Equals(b));
  KeyBytes ab;
  KeyBytes ba;
  ASSERT_TRUE(a.SharedSecret(b.PublicKey(), ab).ok());
  ASSERT_TRUE(b.SharedSecret(a.PublicKey(), ba).ok());
  EXPECT_EQ(ab, ba);

  NoisePublicKey one{};
  one[0] = 1;  // the point 1 is of low order, like 0
  for (const NoisePublicKey& low_order : {NoisePublicKey{}, one}) {
    KeyBytes out;
    out.fill(9);
    const base::Error err = a.SharedSecret(low_order, out);
    EXPECT_TRUE(err.Is(ErrInvalidPublicKey));
    EXPECT_TRUE(ConstantTimeIsZero(out));
  }
}

}  // namespace
}  // namespace cv::wireguard::device
