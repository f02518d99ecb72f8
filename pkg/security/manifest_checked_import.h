// A manifest import for acceptance: the version-3 seal's hash and its signature are checked
// against one canonical text, computed once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/manifest.h"

namespace cv::security {

struct CheckedManifest {
  std::shared_ptr<Manifest> manifest;
  std::string fingerprint;  // the canonical text whose hash the seal carries
};

// ImportVerifiedManifestAt, with its errors, keeping the canonical text.
base::Result<CheckedManifest> ImportCheckedManifestAt(const msg::ManifestRequest& request,
                                                      base::Time at);

// Manifest::VerifySeal of a checked import, with its errors, reusing its canonical text.
base::Error VerifyCheckedManifestSignature(const CheckedManifest& checked,
                                           const cryptography::OrganizationCipher& cipher);

}  // namespace cv::security
