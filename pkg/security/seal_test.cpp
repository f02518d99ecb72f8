#include "pkg/security/seal.h"

#include <gtest/gtest.h>

#include "pkg/cryptography/organization_cipher.h"
#include "pkg/security/canonical.h"
#include "pkg/security/seals.h"
#include "pkg/security/security_settings.h"

namespace cv::security {
namespace {

cryptography::OrganizationCipher Cipher(std::uint8_t fill) {
  cryptography::KeyBytes key;
  key.fill(fill);
  return cryptography::OrganizationCipher("org-1", "", cryptography::Key(key));
}

SealRef MakeSeal(std::int64_t version, std::string hash,
                 std::optional<cryptography::Signature> signature = std::nullopt) {
  auto seal = std::make_shared<Seal>();
  seal->version = version;
  seal->hash = std::move(hash);
  seal->signature = std::move(signature);
  return seal;
}

TEST(SecurityConfigTest, FingerprintsAndHashes) {
  const SecurityConfig strict{.requires_manifest_signature = true};
  const SecurityConfig lax{.requires_manifest_signature = false};
  EXPECT_EQ(*strict.ComputeFingerprintV1(), R"({"requiresManifestSignature":true})");
  EXPECT_EQ(*lax.ComputeFingerprintV1(), R"({"requiresManifestSignature":false})");
  EXPECT_EQ(*strict.ComputeHashV1(), *HashString(R"({"requiresManifestSignature":true})"));
  EXPECT_NE(*strict.ComputeHashV1(), *lax.ComputeHashV1());
  EXPECT_EQ(strict.ComputeHashV1()->size(), 44u);
  EXPECT_TRUE(strict.Equal(&strict));
  EXPECT_FALSE(strict.Equal(&lax));
  EXPECT_FALSE(strict.Equal(nullptr));
  EXPECT_TRUE(strict.Export().requires_manifest_signature);
}

TEST(SecuritySettingsTest, VerifySeal) {
  const auto cipher = Cipher(7);
  const SecurityConfig config{.requires_manifest_signature = true};
  const std::string fingerprint = *config.ComputeFingerprintV1();
  const std::string hash = *config.ComputeHashV1();
  const cryptography::Signature signature = *cipher.SignSecuritySettings(fingerprint);
  const cryptography::Signature manifest_signature = *cipher.SignSecurityManifest(fingerprint);
  std::string lower_case = hash;
  for (char& c : lower_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    Seals seals;
    std::string want;  // empty: verifies
  } cases[] = {
      {"valid, after a version-3 seal",
       Seals{MakeSeal(3, "other", signature), MakeSeal(1, hash, signature)}, ""},
      {"only the first version-1 seal counts",
       Seals{MakeSeal(1, "stale", signature), MakeSeal(1, hash, signature)},
       "invalid hash in seal: stale"},
      {"no version-1 seal", Seals{MakeSeal(3, hash, signature)}, "missing seal version 1"},
      {"unsigned, even with the right hash", Seals{MakeSeal(1, hash)}, "missing signature in seal"},
      {"hash in another letter case", Seals{MakeSeal(1, lower_case, signature)},
       "invalid hash in seal: " + lower_case},
      {"hash without padding", Seals{MakeSeal(1, hash.substr(0, 43), signature)},
       "invalid hash in seal: " + hash.substr(0, 43)},
      {"signed for the manifest", Seals{MakeSeal(1, hash, manifest_signature)},
       "message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecuritySettings settings{.config = config, .seals = c.seals};
    const base::Error err = settings.VerifySeal(cipher);
    EXPECT_EQ(err ? err.Message() : std::string(), c.want);
  }
  const SecuritySettings by_other_org{.config = config,
                                      .seals = Seals{MakeSeal(1, hash, signature)}};
  EXPECT_TRUE(by_other_org.VerifySeal(Cipher(8)));
}

TEST(SealTest, EqualityAndForms) {
  const cryptography::Signature signature(base::Bytes{1, 2, 3});
  const SealRef signed_seal = MakeSeal(3, "h", signature);
  const SealRef unsigned_seal = MakeSeal(3, "h");
  EXPECT_TRUE(signed_seal->Equal(MakeSeal(3, "h", signature).get()));
  EXPECT_FALSE(signed_seal->Equal(unsigned_seal.get()));
  EXPECT_FALSE(signed_seal->Equal(MakeSeal(1, "h", signature).get()));
  EXPECT_FALSE(signed_seal->Equal(nullptr));
  EXPECT_TRUE(signed_seal->WithoutSignature().Equal(unsigned_seal.get()));
  EXPECT_TRUE(unsigned_seal->WithSignature(signature).Equal(signed_seal.get()));
  EXPECT_EQ(signed_seal->String(), "3: h (AQID)");
  EXPECT_EQ(unsigned_seal->String(), "3: h");
  EXPECT_EQ(signed_seal->Export().signature, signature);

  const Seals empty;
  EXPECT_TRUE(empty.Equal(&empty));
  EXPECT_FALSE(empty.Export());
  EXPECT_FALSE(Seals{signed_seal}.Equal(&empty));
  EXPECT_FALSE(Seals{signed_seal}.Equal(nullptr));
  const Seals both{MakeSeal(1, "a"), signed_seal};
  EXPECT_TRUE(both.Equal(&both));
  EXPECT_EQ(both.GetVersion(3), signed_seal);
  EXPECT_EQ(both.GetVersion(2), nullptr);
  ASSERT_EQ(both.Export()->size(), 2u);
  const Seals stripped = both.WithoutSignature();
  EXPECT_FALSE(stripped[1]->signature);
  EXPECT_TRUE(both[1]->signature);
  EXPECT_TRUE(Seals().WithoutSignature().empty());

  const SecuritySettings a{.config = {.requires_manifest_signature = true}, .seals = both};
  SecuritySettings b = a;
  EXPECT_TRUE(a.Equal(&b));
  b.seals = stripped;
  EXPECT_FALSE(a.Equal(&b));
  EXPECT_FALSE(a.Equal(nullptr));
}

}  // namespace
}  // namespace cv::security
