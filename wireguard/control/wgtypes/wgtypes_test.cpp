#include "wireguard/control/wgtypes/wgtypes.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace cv::wireguard::wgtypes {
namespace {

TEST(KeyTest, ParseAndNew) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"32 bytes", base::Base64Encode(std::vector<std::uint8_t>(32, 7)), ""},
      {"31 bytes", base::Base64Encode(std::vector<std::uint8_t>(31, 7)),
       "wgtypes: incorrect key size: 31"},
      {"not base64", "not base64!",
       "wgtypes: failed to parse base64-encoded key: "},  // the decoder's text follows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParseKey(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().Message();
      EXPECT_EQ(key->String(), c.text);
      EXPECT_EQ(key->String().size(), 44u);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Message().substr(0, c.want_error.size()), c.want_error);
    }
  }
}

TEST(KeyTest, PublicKeyIsX25519OfBasePoint) {
  // RFC 7748 section 6.1: Alice's private and public keys.
  const std::string alice_private = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  const std::string alice_public = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  auto key = ParseKey(alice_private);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->PublicKey().String(), alice_public);
  EXPECT_TRUE(Key().IsZero());
  EXPECT_FALSE(key->IsZero());
}

TEST(DeviceTypeTest, String) {
  EXPECT_EQ(String(DeviceType::kLinuxKernel), "Linux kernel");
  EXPECT_EQ(String(DeviceType::kOpenBSDKernel), "OpenBSD kernel");
  EXPECT_EQ(String(DeviceType::kFreeBSDKernel), "FreeBSD kernel");
  EXPECT_EQ(String(DeviceType::kWindowsKernel), "Windows kernel");
  EXPECT_EQ(String(DeviceType::kUserspace), "userspace");
  EXPECT_EQ(String(static_cast<DeviceType>(42)), "unknown");
}

TEST(IPNetTest, OnesAndString) {
  struct Case {
    const char* name;
    IPNet net;
    std::optional<int> want_ones;
    std::string want_text;
  };
  const Case cases[] = {
      {"v4 prefix", IPNetFromPrefix(base::MustParsePrefix("10.1.2.3/24")), 24, "10.1.2.0/24"},
      {"v6 prefix", IPNetFromPrefix(base::MustParsePrefix("fd00::1/64")), 64, "fd00::/64"},
      {"v4 all", IPNetFromPrefix(base::MustParsePrefix("0.0.0.0/0")), 0, "0.0.0.0/0"},
      {"not a prefix",
       {base::MustParseAddr("10.0.0.0"), {0xff, 0x00, 0xff, 0x00}},
       std::nullopt,
       "10.0.0.0/ff00ff00"},
      {"mask of the wrong length",
       {base::MustParseAddr("10.0.0.0"), CIDRMask(64, 128)},
       std::nullopt,
       "10.0.0.0/ffffffffffffffff0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.net.Ones(), c.want_ones);
    EXPECT_EQ(c.net.String(), c.want_text);
  }
  EXPECT_TRUE(CIDRMask(33, 32).empty());
}

}  // namespace
}  // namespace cv::wireguard::wgtypes
