#include "pkg/cryptography/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "pkg/cryptography/cryptography_testing.h"

namespace cv::cryptography {
namespace {

std::string Base64Of(std::size_t n, std::uint8_t fill) {
  return base::Base64Encode(base::Bytes(n, fill));
}

KeyBytes Filled(std::uint8_t fill) {
  KeyBytes bytes;
  bytes.fill(fill);
  return bytes;
}

TEST(KeyTest, TextForms) {
  struct Case {
    const char* name;
    std::string text;
    bool from_base64_ok;  // NewKeyFromBase64
    bool unmarshal_ok;    // UnmarshalText
    bool valid;           // of the key UnmarshalText gives
  };
  const Case cases[] = {
      {"32 bytes", Base64Of(32, 7), true, true, true},
      {"empty text", "", false, true, false},
      {"16 bytes", Base64Of(16, 7), false, false, false},
      {"40 bytes", Base64Of(40, 7), false, false, false},
      {"31 bytes", Base64Of(31, 7), false, false, false},
      {"missing fill characters", Base64Of(32, 7).substr(0, 43), false, false, false},
      {"not base64", std::string(44, '*'), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Key> key = NewKeyFromBase64(c.text);
    EXPECT_EQ(key.ok(), c.from_base64_ok);
    Key unmarshaled(Filled(1));
    base::Error err = unmarshaled.UnmarshalText(c.text);
    EXPECT_EQ(err.ok(), c.unmarshal_ok) << err.Message();
    if (err.ok()) {
      EXPECT_EQ(unmarshaled.Valid(), c.valid);
      EXPECT_EQ(unmarshaled.MarshalText(), c.text);
    }
  }
}

TEST(KeyTest, WrongLengthNamesTheSize) {
  base::Result<Key> key = NewKeyFromBase64(Base64Of(16, 7));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Message(), "invalid key size: 16 bytes, want 32");
}

TEST(KeyTest, EncodingsAndEquality) {
  const Key key(Filled(0xab));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(key.Hex(), hex);  // 64 digits, lower case
  EXPECT_EQ(key.Base64().size(), 44u);
  EXPECT_TRUE(key.Equal(Key(Filled(0xab))));
  EXPECT_FALSE(key.Equal(Key(Filled(0xac))));
  EXPECT_FALSE(Key().Valid());
  EXPECT_EQ(Key().MarshalText(), "");
}

// RFC 7748 section 6.1.
TEST(KeyPairTest, Rfc7748DiffieHellman) {
  auto pair = [](std::string_view hex) {
    base::Result<KeyPair> p = NewKeyPair(testing::HexToBytes(hex));
    EXPECT_TRUE(p.ok());
    return p.value_or(KeyPair());
  };
  const KeyPair alice = pair("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const KeyPair bob = pair("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(alice.PublicKey().Hex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob.PublicKey().Hex(),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  base::Result<Key> alice_shared = alice.ECDH(bob.PublicKey());
  base::Result<Key> bob_shared = bob.ECDH(alice.PublicKey());
  ASSERT_TRUE(alice_shared.ok() && bob_shared.ok());
  EXPECT_EQ(alice_shared->Hex(), shared);
  EXPECT_EQ(bob_shared->Hex(), shared);
}

TEST(KeyPairTest, TextRoundTrip) {
  base::Result<KeyPair> pair = GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  base::Result<std::string> text = pair->MarshalText();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, pair->PrivateKey().Base64());

  KeyPair read;
  ASSERT_FALSE(read.UnmarshalText(*text));
  EXPECT_TRUE(read.Equal(*pair));
  EXPECT_TRUE(read.PublicKey().Equal(pair->PublicKey()));
  EXPECT_TRUE(read.Valid());
}

TEST(KeyPairTest, EmptyAndBadPairs) {
  const KeyPair empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_FALSE(empty.PrivateKey().Valid());
  EXPECT_FALSE(empty.PublicKey().Valid());
  base::Result<std::string> text = empty.MarshalText();
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(ErrInvalidKeyPair));
  EXPECT_FALSE(empty.ECDH(Key(Filled(9))).ok());

  base::Result<KeyPair> generated = GenerateKeyPair();
  ASSERT_TRUE(generated.ok());
  EXPECT_TRUE(empty.Equal(KeyPair()));
  EXPECT_FALSE(empty.Equal(*generated));
  EXPECT_FALSE(generated->Equal(empty));
  base::Result<KeyPair> other = GenerateKeyPair();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(generated->Equal(*other));

  base::Result<Key> shared = generated->ECDH(Key());
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().Message(), "bad X25519 peer key: low order point");

  KeyPair read;
  EXPECT_TRUE(read.UnmarshalText(Base64Of(31, 1)));
  EXPECT_TRUE(read.UnmarshalText("AAAA*"));
  EXPECT_FALSE(read.Valid());
  EXPECT_FALSE(NewKeyPair(base::Bytes(33, 1)).ok());
}

TEST(SignatureTest, TextForms) {
  Signature none;
  EXPECT_EQ(none.MarshalText(), "");
  ASSERT_FALSE(none.UnmarshalText(""));
  EXPECT_FALSE(none.Valid());
  EXPECT_TRUE(none.Bytes().empty());

  base::Result<Signature> sig = NewSignatureFromBase64(Base64Of(60, 0x5a));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(sig->Valid());
  EXPECT_EQ(sig->Bytes().size(), 60u);
  EXPECT_EQ(sig->MarshalText(), Base64Of(60, 0x5a));
  EXPECT_EQ(sig->Hex().substr(0, 4), "5a5a");
  EXPECT_TRUE(sig->Equal(Signature(base::Bytes(60, 0x5a))));
  EXPECT_FALSE(sig->Equal(Signature(base::Bytes(59, 0x5a))));
  EXPECT_FALSE(NewSignatureFromBase64("AAA").ok());
}

TEST(KeysJsonTest, RoundTripsAndRejectsBadText) {
  base::Result<KeyPair> pair = GenerateKeyPair();
  ASSERT_TRUE(pair.ok());
  base::Json doc = {{"key", pair->PublicKey()},
                    {"zero", Key()},
                    {"pair", *pair},
                    {"sig", Signature(base::Bytes{1, 2, 3})}};
  EXPECT_EQ(doc["key"], pair->PublicKey().Base64());
  EXPECT_EQ(doc["zero"], "");
  EXPECT_EQ(doc["sig"], "AQID");

  base::Result<Key> key = base::GetField<Key>(doc, "key");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->Equal(pair->PublicKey()));
  base::Result<KeyPair> read_pair = base::GetField<KeyPair>(doc, "pair");
  ASSERT_TRUE(read_pair.ok());
  EXPECT_TRUE(read_pair->Equal(*pair));
  base::Result<Signature> sig = base::GetField<Signature>(doc, "sig");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->Bytes(), (base::Bytes{1, 2, 3}));

  EXPECT_FALSE(base::Decode<Key>(base::Json(Base64Of(16, 1))).ok());
  EXPECT_FALSE(base::Decode<Key>(base::Json(42)).ok());
  EXPECT_FALSE(base::Decode<Signature>(base::Json("AAA")).ok());
  base::Json empty_pair;
  EXPECT_THROW(empty_pair = KeyPair(), nlohmann::ordered_json::exception);
}

}  // namespace
}  // namespace cv::cryptography
