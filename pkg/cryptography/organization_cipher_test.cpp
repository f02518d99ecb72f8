#include "pkg/cryptography/organization_cipher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pkg/cryptography/cryptography_testing.h"

namespace cv::cryptography {
namespace {

Key AdminKey(std::uint8_t fill = 0x42) {
  KeyBytes bytes;
  bytes.fill(fill);
  return Key(bytes);
}

// The cipher of node "node-A" in organization "org-1".
OrganizationCipher NodeOrgCipher() { return OrganizationCipher("org-1", "node-A", AdminKey()); }

TEST(OrganizationCipherTest, EachPurposeSignsAndVerifies) {
  const OrganizationCipher cipher = NodeOrgCipher();
  const Key wireguard_key = AdminKey(0x07);
  using Sign = std::function<base::Result<Signature>(const OrganizationCipher&)>;
  using Verify =
      std::function<base::Error(const OrganizationCipher&, const std::optional<Signature>&)>;
  struct Case {
    const char* name;
    Sign sign;
    Verify verify;
    Verify verify_other_data;
  };
  const Case cases[] = {
      {"tunnel interface address",
       [](auto& c) { return c.SignTunnelInterfaceAddress("100.64.0.1"); },
       [](auto& c, auto& s) { return c.VerifyTunnelInterfaceAddress("100.64.0.1", s); },
       [](auto& c, auto& s) { return c.VerifyTunnelInterfaceAddress("100.64.0.2", s); }},
      {"wireguard public key", [&](auto& c) { return c.SignWireGuardPublicKey(wireguard_key); },
       [&](auto& c, auto& s) { return c.VerifyWireGuardPublicKey(wireguard_key, s); },
       [](auto& c, auto& s) { return c.VerifyWireGuardPublicKey(AdminKey(0x08), s); }},
      {"endpoint candidate",
       [](auto& c) { return c.SignEndpointCandidate("udp", "1.2.3.4", "h", 7); },
       [](auto& c, auto& s) {
         return c.VerifyEndpointCandidateSignature("udp", "1.2.3.4", "h", 7, s);
       },
       [](auto& c, auto& s) {
         return c.VerifyEndpointCandidateSignature("udp", "1.2.3.4", "h", 8, s);
       }},
      {"port mapping", [](auto& c) { return c.SignPortMapping("10.0.0.5", 8080, "tcp"); },
       [](auto& c, auto& s) { return c.VerifyPortMapping("10.0.0.5", 8080, "tcp", s); },
       [](auto& c, auto& s) { return c.VerifyPortMapping("10.0.0.5", 8080, "udp", s); }},
      {"security settings", [](auto& c) { return c.SignSecuritySettings("{\"a\":1}"); },
       [](auto& c, auto& s) { return c.VerifySecuritySettings("{\"a\":1}", s); },
       [](auto& c, auto& s) { return c.VerifySecuritySettings("{\"a\":2}", s); }},
      {"security manifest", [](auto& c) { return c.SignSecurityManifest("manifest"); },
       [](auto& c, auto& s) { return c.VerifySecurityManifest("manifest", s); },
       [](auto& c, auto& s) { return c.VerifySecurityManifest("manifest2", s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Signature> first = c.sign(cipher);
    base::Result<Signature> second = c.sign(cipher);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->Bytes().size(), 60u);
    EXPECT_FALSE(first->Equal(*second)) << "fresh nonces make signatures differ";
    EXPECT_FALSE(c.verify(cipher, *first));
    EXPECT_FALSE(c.verify(cipher, *second));
    EXPECT_TRUE(c.verify_other_data(cipher, *first).Is(ErrInvalidSignature));
    EXPECT_TRUE(c.verify(cipher, std::nullopt).Is(ErrNoSignature));
    EXPECT_TRUE(c.verify(cipher, Signature()).Is(ErrMessageTooShort));
  }
}

TEST(OrganizationCipherTest, SignatureIsBoundToPurposeOrganizationSerialAndKey) {
  const OrganizationCipher cipher = NodeOrgCipher();
  const Key key = AdminKey(0x07);
  base::Result<Signature> signature = cipher.SignWireGuardPublicKey(key);
  ASSERT_TRUE(signature.ok());
  struct Case {
    const char* name;
    OrganizationCipher cipher;
    std::string_view purpose;
  };
  const Case cases[] = {
      {"other serial", OrganizationCipher("org-1", "node-B", AdminKey()), "wireGuardPublicKey"},
      {"no serial", OrganizationCipher("org-1", "", AdminKey()), "wireGuardPublicKey"},
      {"other organization", OrganizationCipher("org-2", "node-A", AdminKey()),
       "wireGuardPublicKey"},
      {"other key", OrganizationCipher("org-1", "node-A", AdminKey(0x43)), "wireGuardPublicKey"},
      {"other purpose", cipher, "tunnelInterfaceAddress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.cipher.Verify(key.Bytes(), *signature, c.purpose);
    EXPECT_TRUE(err.Is(ErrAuthenticationFailed)) << err.Message();
  }
  EXPECT_FALSE(cipher.Verify(key.Bytes(), *signature, "wireGuardPublicKey"));
}

TEST(OrganizationCipherTest, WlanPassword) {
  const OrganizationCipher cipher = NodeOrgCipher();
  base::Result<base::Bytes> sealed = cipher.EncryptWlanPassword("correct horse");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 12u + 13u + 16u);
  base::Result<std::string> password = cipher.DecryptWlanPassword(*sealed);
  ASSERT_TRUE(password.ok()) << password.error().Message();
  EXPECT_EQ(*password, "correct horse");

  base::Result<std::string> short_message = cipher.DecryptWlanPassword(base::Bytes(11, 0));
  ASSERT_FALSE(short_message.ok());
  EXPECT_EQ(short_message.error().Message(), "message too short");
  EXPECT_TRUE(cipher.DecryptWlanPassword(base::Bytes(12, 0)).error().Is(ErrAuthenticationFailed));
}

TEST(OrganizationCipherTest, RefusesToWorkWithoutAdminKey) {
  const OrganizationCipher cipher = NodeOrgCipher();
  const OrganizationCipher keyless("org-1", "node-A", Key());
  base::Result<Signature> signature = keyless.SignSecurityManifest("m");
  ASSERT_FALSE(signature.ok());
  EXPECT_TRUE(signature.error().Is(ErrNoAdminKey));
  base::Result<Signature> real = cipher.SignSecurityManifest("m");
  ASSERT_TRUE(real.ok());
  EXPECT_TRUE(keyless.VerifySecurityManifest("m", *real).Is(ErrNoAdminKey));
}

// The controller and the other nodes build signatures from the same description; Python's
// cryptography module stands in for them.
TEST(OrganizationCipherTest, MatchesIndependentImplementation) {
  const OrganizationCipher cipher = NodeOrgCipher();
  if (!testing::HavePythonCryptography()) GTEST_SKIP() << "python3 with cryptography is missing";
  const std::string script = R"(
import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
key, org, serial, purpose, data, theirs = sys.argv[1:7]
key = bytes.fromhex(key)
aad = purpose.encode() + key + org.encode() + serial.encode()
digest = hashlib.blake2s(data.encode()).digest()
sig = bytes.fromhex(theirs)
assert ChaCha20Poly1305(key).decrypt(sig[:12], sig[12:], aad) == digest
nonce = os.urandom(12)
print((nonce + ChaCha20Poly1305(key).encrypt(nonce, digest, aad)).hex())
)";
  base::Result<Signature> ours = cipher.SignSecurityManifest("the manifest");
  ASSERT_TRUE(ours.ok());
  testing::TempDir dir;
  testsupport::ShellResult python = testing::RunPython(
      dir, script,
      AdminKey().Hex() + " org-1 node-A securityManifest the\\ manifest " + ours->Hex());
  ASSERT_EQ(python.exit_code, 0) << "python did not accept our signature";
  const Signature theirs(testing::HexToBytes(python.output));
  EXPECT_EQ(theirs.Bytes().size(), 60u);
  EXPECT_FALSE(cipher.VerifySecurityManifest("the manifest", theirs));
}

}  // namespace
}  // namespace cv::cryptography
