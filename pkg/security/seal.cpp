#include "pkg/security/seal.h"

#include <fmt/format.h>

namespace cv::security {

std::string Seal::String() const {
  std::string suffix;
  if (signature) suffix = fmt::format(" ({})", signature->Base64());
  return fmt::format("{}: {}{}", version, hash, suffix);
}

bool Seal::Equal(const Seal* other) const {
  if (other == nullptr) return false;
  return version == other->version && hash == other->hash && signature == other->signature;
}

msg::Seal Seal::Export() const {
  msg::Seal out;
  out.version = version;
  out.hash = hash;
  out.signature = signature;
  return out;
}

Seal Seal::WithoutSignature() const {
  Seal out;
  out.version = version;
  out.hash = hash;
  return out;
}

Seal Seal::WithSignature(const cryptography::Signature& signature) const {
  Seal out = WithoutSignature();
  out.signature = signature;
  return out;
}

Seal NewSealFromRequest(const msg::Seal& request) {
  Seal out;
  out.version = request.version;
  out.hash = request.hash;
  out.signature = request.signature;
  return out;
}

}  // namespace cv::security
