#include "pkg/security/security_settings.h"

#include "pkg/security/canonical.h"

namespace cv::security {

bool SecuritySettings::Equal(const SecuritySettings* other) const {
  return other != nullptr && config.Equal(&other->config) && seals.Equal(&other->seals);
}

base::Error SecuritySettings::VerifySeal(const cryptography::OrganizationCipher& cipher) const {
  const SealRef seal = seals.GetVersion(kSealVersionSecuritySettings);
  if (!seal) return base::Errorf("missing seal version {}", kSealVersionSecuritySettings);
  if (!seal->signature) return base::Error::New("missing signature in seal");
  base::Result<std::string> fingerprint = config.ComputeFingerprintV1();
  if (!fingerprint.ok())
    return base::Errorf("failed to compute fingerprint: {}", fingerprint.error());
  base::Result<std::string> hash = HashString(*fingerprint);
  if (!hash.ok()) return base::Errorf("failed to compute hash: {}", hash.error());
  if (*hash != seal->hash) return base::Errorf("invalid hash in seal: {}", seal->hash);
  return cipher.VerifySecuritySettings(*fingerprint, seal->signature);
}

}  // namespace cv::security
