// SecurityConfig: the security settings' one switch, and its canonical fingerprint and hash
// (seal version 1).
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/msg/request_security.h"

namespace cv::security {

struct SecurityConfig {
  bool requires_manifest_signature = false;

  msg::SecurityConfig Export() const;
  // Whether other is present with the same flag.
  bool Equal(const SecurityConfig* other) const;
  // {"requiresManifestSignature":true} or {"requiresManifestSignature":false}.
  base::Result<std::string> ComputeFingerprintV1() const;
  base::Result<std::string> ComputeHashV1() const;
};

}  // namespace cv::security
