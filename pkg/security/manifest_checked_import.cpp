#include "pkg/security/manifest_checked_import.h"

#include <utility>

#include "base/strings.h"
#include "pkg/security/canonical.h"
#include "pkg/security/manifest_import.h"

namespace cv::security {

base::Result<CheckedManifest> ImportCheckedManifestAt(const msg::ManifestRequest& request,
                                                      base::Time at) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<Manifest> manifest, ImportManifestAt(request, at));
  const SealRef seal = manifest->seals().GetVersion(kSealVersionSecurityManifest);
  if (!seal) return base::Errorf("missing seal version {}", kSealVersionSecurityManifest);
  CV_ASSIGN_OR_RETURN(std::string fingerprint, manifest->ComputeFingerprint());
  CV_ASSIGN_OR_RETURN(const std::string hash, HashString(fingerprint));
  if (seal->hash != hash) {
    return base::Errorf("hash mismatch: received {}, computed {}", base::Quote(seal->hash),
                        base::Quote(hash));
  }
  return CheckedManifest{std::move(manifest), std::move(fingerprint)};
}

base::Error VerifyCheckedManifestSignature(const CheckedManifest& checked,
                                           const cryptography::OrganizationCipher& cipher) {
  // The import found the first version-3 seal with the text's hash.
  const SealRef seal = checked.manifest->seals().GetVersion(kSealVersionSecurityManifest);
  if (!seal) return base::Errorf("missing seal version {}", kSealVersionSecurityManifest);
  if (!seal->signature) return base::Error::New("missing signature in seal");
  return cipher.VerifySecurityManifest(checked.fingerprint, seal->signature);
}

}  // namespace cv::security
