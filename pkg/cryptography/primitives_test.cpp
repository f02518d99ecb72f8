#include "pkg/cryptography/primitives.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "pkg/cryptography/cryptography_testing.h"

namespace cv::cryptography {
namespace {

using testing::HexToBytes;

KeyBytes KeyFromHex(std::string_view hex) {
  base::Bytes bytes = HexToBytes(hex);
  KeyBytes key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// RFC 7748 section 5.2.
TEST(X25519Test, Rfc7748Vector) {
  KeyBytes out;
  ASSERT_FALSE(
      X25519(out, KeyFromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
             KeyFromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
  EXPECT_EQ(base::HexLower(out),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// RFC 7748 section 5.2, iterated: k, u start at 9; each round k, u = X25519(k, u), k.
TEST(X25519Test, Rfc7748Iterations) {
  KeyBytes k = KeyFromHex("09");
  KeyBytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    KeyBytes next;
    ASSERT_FALSE(X25519(next, k, u));
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(base::HexLower(k),
                "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(base::HexLower(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, LowOrderPointFailsAndZeroesOutput) {
  KeyBytes out;
  out.fill(0xaa);
  EXPECT_TRUE(X25519(out, KeyFromHex("77"), KeyBytes{}));
  EXPECT_EQ(out, KeyBytes{});
}

struct AeadVector {
  KeyBytes key = KeyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  base::Bytes aad = HexToBytes("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9"
      "2728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558580"
      "8b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // tag
};

// RFC 8439 section 2.8.2.
TEST(AeadTest, Rfc8439Vector) {
  const AeadVector v;
  base::Bytes sealed = AeadSeal(v.key, v.nonce, base::AsBytes(v.plain), v.aad);
  EXPECT_EQ(base::HexLower(sealed), v.sealed_hex);

  base::Result<base::Bytes> opened = AeadOpen(v.key, v.nonce, sealed, v.aad);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), v.plain);
}

TEST(AeadTest, AlteredInputsDoNotOpen) {
  const AeadVector v;
  const base::Bytes sealed = AeadSeal(v.key, v.nonce, base::AsBytes(v.plain), v.aad);
  struct Case {
    const char* name;
    base::Bytes sealed;
    base::Bytes aad;
  };
  base::Bytes flipped = sealed;
  flipped[5] ^= 1;
  base::Bytes other_aad = v.aad;
  other_aad.push_back(0);
  const Case cases[] = {
      {"altered ciphertext", flipped, v.aad},
      {"other associated data", sealed, other_aad},
      {"tag only, cut short", base::Bytes(sealed.end() - 15, sealed.end()), v.aad},
      {"empty", {}, v.aad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Bytes> opened = AeadOpen(v.key, v.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().Is(ErrAuthenticationFailed));
  }
}

// RFC 7693 appendix C.
TEST(Blake2sTest, DigestOfAbc) {
  base::Result<Digest> digest = Blake2s256({base::AsBytes("abc")});
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(base::HexLower(*digest),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  base::Result<Digest> in_parts = Blake2s256({base::AsBytes("a"), {}, base::AsBytes("bc")});
  ASSERT_TRUE(in_parts.ok());
  EXPECT_EQ(*in_parts, *digest);
}

TEST(ConstantTimeEqualTest, ComparesLengthAndBytes) {
  const base::Bytes a = {1, 2, 3};
  EXPECT_TRUE(ConstantTimeEqual(a, base::Bytes{1, 2, 3}));
  EXPECT_FALSE(ConstantTimeEqual(a, base::Bytes{1, 2, 4}));
  EXPECT_FALSE(ConstantTimeEqual(a, base::Bytes{1, 2}));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace cv::cryptography
