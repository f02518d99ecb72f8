#include "pkg/cryptography/organization_cipher.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace cv::cryptography {
namespace {

constexpr std::string_view kPurposeTunnelInterfaceAddress = "tunnelInterfaceAddress";
constexpr std::string_view kPurposeWireGuardPublicKey = "wireGuardPublicKey";
constexpr std::string_view kPurposeEndpointCandidate = "endpointCandidate";
constexpr std::string_view kPurposePortMapping = "portMapping";
constexpr std::string_view kPurposeSecuritySettings = "securitySettings";
constexpr std::string_view kPurposeSecurityManifest = "securityManifest";

void Append(base::Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string EndpointCandidateText(std::string_view t, std::string_view e, std::string_view f,
                                  std::uint32_t p) {
  return fmt::format("t={};e={};f={};p={}", t, e, f, p);
}

std::string PortMappingText(std::string_view address, std::uint16_t port,
                            std::string_view protocol) {
  return fmt::format("{}:{}/{}", address, port, protocol);
}

}  // namespace

const base::Error ErrMessageTooShort = base::Error::New("message too short");
const base::Error ErrNoSignature = base::Error::New("no signature");
const base::Error ErrInvalidSignature = base::Error::New("invalid signature");
const base::Error ErrNoAdminKey = base::Error::New("no admin key");

OrganizationCipher::OrganizationCipher(std::string organization_id, std::string serial,
                                       Key admin_key)
    : organization_id_(std::move(organization_id)),
      serial_(std::move(serial)),
      admin_key_(std::move(admin_key)) {}

base::Bytes OrganizationCipher::AssociatedData(std::string_view purpose) const {
  base::Bytes data;
  data.reserve(purpose.size() + kKeySize + organization_id_.size() + serial_.size());
  Append(data, base::AsBytes(purpose));
  Append(data, admin_key_.Bytes());
  Append(data, base::AsBytes(organization_id_));
  Append(data, base::AsBytes(serial_));
  return data;
}

base::Result<base::Bytes> OrganizationCipher::Encrypt(std::span<const std::uint8_t> plain,
                                                      std::string_view purpose) const {
  // An all-zero key is public knowledge: anything sealed with it would be forgeable.
  if (!admin_key_.Valid()) return ErrNoAdminKey;
  base::Bytes associated_data = AssociatedData(purpose);
  ScopedWipe wipe(associated_data);
  Nonce nonce;
  CV_RETURN_IF_ERROR(RandomBytes(nonce));
  base::Bytes sealed = AeadSeal(admin_key_.Bytes(), nonce, plain, associated_data);
  base::Bytes message(nonce.begin(), nonce.end());
  Append(message, sealed);
  return message;
}

base::Result<base::Bytes> OrganizationCipher::Decrypt(std::span<const std::uint8_t> message,
                                                      std::string_view purpose) const {
  if (message.size() < kNonceSize) return ErrMessageTooShort;
  if (!admin_key_.Valid()) return ErrNoAdminKey;
  base::Bytes associated_data = AssociatedData(purpose);
  ScopedWipe wipe(associated_data);
  Nonce nonce;
  std::copy_n(message.begin(), kNonceSize, nonce.begin());
  return AeadOpen(admin_key_.Bytes(), nonce, message.subspan(kNonceSize), associated_data);
}

base::Result<Signature> OrganizationCipher::Sign(std::span<const std::uint8_t> data,
                                                 std::string_view purpose) const {
  CV_ASSIGN_OR_RETURN(Digest digest, Blake2s256({data}));
  CV_ASSIGN_OR_RETURN(base::Bytes sealed, Encrypt(digest, purpose));
  return Signature(std::move(sealed));
}

base::Error OrganizationCipher::Verify(std::span<const std::uint8_t> data,
                                       const std::optional<Signature>& signature,
                                       std::string_view purpose) const {
  if (!signature.has_value()) return ErrNoSignature;
  CV_ASSIGN_OR_RETURN(base::Bytes opened, Decrypt(signature->Bytes(), purpose));
  CV_ASSIGN_OR_RETURN(Digest digest, Blake2s256({data}));
  if (!ConstantTimeEqual(opened, digest)) return ErrInvalidSignature;
  return {};
}

base::Result<Signature> OrganizationCipher::SignTunnelInterfaceAddress(
    std::string_view address) const {
  return Sign(base::AsBytes(address), kPurposeTunnelInterfaceAddress);
}

base::Error OrganizationCipher::VerifyTunnelInterfaceAddress(
    std::string_view address, const std::optional<Signature>& signature) const {
  return Verify(base::AsBytes(address), signature, kPurposeTunnelInterfaceAddress);
}

base::Result<Signature> OrganizationCipher::SignWireGuardPublicKey(const Key& key) const {
  return Sign(key.Bytes(), kPurposeWireGuardPublicKey);
}

base::Error OrganizationCipher::VerifyWireGuardPublicKey(
    const Key& key, const std::optional<Signature>& signature) const {
  return Verify(key.Bytes(), signature, kPurposeWireGuardPublicKey);
}

base::Result<Signature> OrganizationCipher::SignEndpointCandidate(std::string_view t,
                                                                  std::string_view e,
                                                                  std::string_view f,
                                                                  std::uint32_t p) const {
  return Sign(base::AsBytes(EndpointCandidateText(t, e, f, p)), kPurposeEndpointCandidate);
}

base::Error OrganizationCipher::VerifyEndpointCandidateSignature(
    std::string_view t, std::string_view e, std::string_view f, std::uint32_t p,
    const std::optional<Signature>& signature) const {
  return Verify(base::AsBytes(EndpointCandidateText(t, e, f, p)), signature,
                kPurposeEndpointCandidate);
}

base::Result<Signature> OrganizationCipher::SignPortMapping(std::string_view address,
                                                            std::uint16_t port,
                                                            std::string_view protocol) const {
  return Sign(base::AsBytes(PortMappingText(address, port, protocol)), kPurposePortMapping);
}

base::Error OrganizationCipher::VerifyPortMapping(std::string_view address, std::uint16_t port,
                                                  std::string_view protocol,
                                                  const std::optional<Signature>& signature) const {
  return Verify(base::AsBytes(PortMappingText(address, port, protocol)), signature,
                kPurposePortMapping);
}

base::Result<Signature> OrganizationCipher::SignSecuritySettings(std::string_view text) const {
  return Sign(base::AsBytes(text), kPurposeSecuritySettings);
}

base::Error OrganizationCipher::VerifySecuritySettings(
    std::string_view text, const std::optional<Signature>& signature) const {
  return Verify(base::AsBytes(text), signature, kPurposeSecuritySettings);
}

base::Result<Signature> OrganizationCipher::SignSecurityManifest(std::string_view text) const {
  return Sign(base::AsBytes(text), kPurposeSecurityManifest);
}

base::Error OrganizationCipher::VerifySecurityManifest(
    std::string_view text, const std::optional<Signature>& signature) const {
  return Verify(base::AsBytes(text), signature, kPurposeSecurityManifest);
}

base::Result<base::Bytes> OrganizationCipher::EncryptWlanPassword(std::string_view password) const {
  return Encrypt(base::AsBytes(password), kPurposeWlanPassword);
}

base::Result<std::string> OrganizationCipher::DecryptWlanPassword(
    std::span<const std::uint8_t> message) const {
  CV_ASSIGN_OR_RETURN(base::Bytes plain, Decrypt(message, kPurposeWlanPassword));
  ScopedWipe wipe(plain);
  return std::string(plain.begin(), plain.end());
}

}  // namespace cv::cryptography
