// OrganizationCipher: authenticated encryption and signatures under the organization
// administrator key, which every registered node of the organization holds. Each operation is
// bound to a purpose word, the organization and a node serial (empty for organization-wide
// items), so a signature made for one of them never verifies for another. A signature is the
// encrypted BLAKE2s-256 digest of the data: nonce (12 bytes), digest (32) and tag (16).
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/cryptography/keys.h"

namespace cv::cryptography {

extern const base::Error ErrMessageTooShort;   // "message too short"
extern const base::Error ErrNoSignature;       // "no signature"
extern const base::Error ErrInvalidSignature;  // "invalid signature"
// The cipher was built without an administrator key: "no admin key".
extern const base::Error ErrNoAdminKey;

// The purpose word of the WLAN pass phrase, which the controller and the owners' clients use too.
inline constexpr std::string_view kPurposeWlanPassword = "wlanPassword";

class OrganizationCipher {
 public:
  OrganizationCipher(std::string organization_id, std::string serial, Key admin_key);

  base::Result<Signature> SignTunnelInterfaceAddress(std::string_view address) const;
  base::Error VerifyTunnelInterfaceAddress(std::string_view address,
                                           const std::optional<Signature>& signature) const;

  base::Result<Signature> SignWireGuardPublicKey(const Key& key) const;
  base::Error VerifyWireGuardPublicKey(const Key& key,
                                       const std::optional<Signature>& signature) const;

  base::Result<Signature> SignEndpointCandidate(std::string_view t, std::string_view e,
                                                std::string_view f, std::uint32_t p) const;
  base::Error VerifyEndpointCandidateSignature(std::string_view t, std::string_view e,
                                               std::string_view f, std::uint32_t p,
                                               const std::optional<Signature>& signature) const;

  base::Result<Signature> SignPortMapping(std::string_view address, std::uint16_t port,
                                          std::string_view protocol) const;
  base::Error VerifyPortMapping(std::string_view address, std::uint16_t port,
                                std::string_view protocol,
                                const std::optional<Signature>& signature) const;

  base::Result<Signature> SignSecuritySettings(std::string_view text) const;
  base::Error VerifySecuritySettings(std::string_view text,
                                     const std::optional<Signature>& signature) const;

  base::Result<Signature> SignSecurityManifest(std::string_view text) const;
  base::Error VerifySecurityManifest(std::string_view text,
                                     const std::optional<Signature>& signature) const;

  base::Result<base::Bytes> EncryptWlanPassword(std::string_view password) const;
  base::Result<std::string> DecryptWlanPassword(std::span<const std::uint8_t> message) const;

  // The operations under the ones above, for callers that hold the purpose word themselves.
  // Encrypt gives nonce || ciphertext || tag; Decrypt fails with ErrMessageTooShort below 12
  // bytes and with ErrAuthenticationFailed when the message does not open.
  base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> plain,
                                    std::string_view purpose) const;
  base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> message,
                                    std::string_view purpose) const;
  base::Result<Signature> Sign(std::span<const std::uint8_t> data, std::string_view purpose) const;
  // No error when the signature holds; ErrNoSignature when it is absent, Decrypt's error when it
  // does not open, ErrInvalidSignature when it holds the digest of other data.
  base::Error Verify(std::span<const std::uint8_t> data, const std::optional<Signature>& signature,
                     std::string_view purpose) const;

 private:
  base::Bytes AssociatedData(std::string_view purpose) const;

  std::string organization_id_;
  std::string serial_;
  Key admin_key_;
};

}  // namespace cv::cryptography
