#include "pkg/security/seal.h"

#include <fmt/format.h>

namespace cv::security {

std::string Seal::String() const {
  std::string suffix;
  if (Signature) suffix = fmt::format(" ({})", Signature->Base64());
  return fmt::format("{}: {}{}", Version, Hash, suffix);
}

bool Seal::Equal(const Seal* other) const {
  if (other == nullptr) return false;
  return Version == other->Version && Hash == other->Hash && Signature == other->Signature;
}

msg::Seal Seal::Export() const {
  msg::Seal out;
  out.version = Version;
  out.hash = Hash;
  out.signature = Signature;
  return out;
}

Seal Seal::WithoutSignature() const {
  Seal out;
  out.Version = Version;
  out.Hash = Hash;
  return out;
}

Seal Seal::WithSignature(const cryptography::Signature& signature) const {
  Seal out = WithoutSignature();
  out.Signature = signature;
  return out;
}

Seal NewSealFromRequest(const msg::Seal& request) {
  Seal out;
  out.Version = request.version;
  out.Hash = request.hash;
  out.Signature = request.signature;
  return out;
}

}  // namespace cv::security
