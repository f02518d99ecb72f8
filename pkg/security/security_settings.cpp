#include "pkg/security/security_settings.h"

#include "pkg/security/canonical.h"

namespace cv::security {

bool SecuritySettings::Equal(const SecuritySettings* other) const {
  return other != nullptr && Config.Equal(&other->Config) && Seals.Equal(&other->Seals);
}

base::Error SecuritySettings::VerifySeal(const cryptography::OrganizationCipher& cipher) const {
  const SealRef seal = Seals.GetVersion(kSealVersionSecuritySettings);
  if (!seal) return base::Errorf("missing seal version {}", kSealVersionSecuritySettings);
  if (!seal->Signature) return base::Error::New("missing signature in seal");
  base::Result<std::string> fingerprint = Config.ComputeFingerprintV1();
  if (!fingerprint.ok())
    return base::Errorf("failed to compute fingerprint: {}", fingerprint.error());
  base::Result<std::string> hash = HashString(*fingerprint);
  if (!hash.ok()) return base::Errorf("failed to compute hash: {}", hash.error());
  if (*hash != seal->Hash) return base::Errorf("invalid hash in seal: {}", seal->Hash);
  return cipher.VerifySecuritySettings(*fingerprint, seal->Signature);
}

}  // namespace cv::security
