// Seal: binds a sealed object to its issuer: the format version (1 security settings, 3 security
// manifest), the hash of the object's canonical text and, optionally, the organisation's
// signature over that text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/cryptography/keys.h"
#include "pkg/msg/request_security.h"

namespace cv::security {

inline constexpr std::int64_t kSealVersionSecuritySettings = 1;
inline constexpr std::int64_t kSealVersionSecurityManifest = 3;

struct Seal {
  std::int64_t version = 0;
  std::string hash;
  std::optional<cryptography::Signature> signature;

  // "%d: %s%s": version, hash and, with a signature, " (" its base64 text ")".
  std::string String() const;
  // Whether other is present with the same version and hash, and both signatures are absent or
  // both present with equal bytes.
  bool Equal(const Seal* other) const;
  msg::Seal Export() const;
  Seal WithoutSignature() const;
  Seal WithSignature(const cryptography::Signature& signature) const;
};

Seal NewSealFromRequest(const msg::Seal& request);

}  // namespace cv::security
