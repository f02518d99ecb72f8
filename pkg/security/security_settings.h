// SecuritySettings: the controller's security configuration with its seals. The version-1 seal
// carries the hash of the configuration's canonical text and the organisation's signature of it.
#pragma once

#include "base/error.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/security/seals.h"
#include "pkg/security/security_config.h"

namespace cv::security {

struct SecuritySettings {
  SecurityConfig config;
  security::Seals seals;

  // Whether other is present with the same flag and equal seals.
  bool Equal(const SecuritySettings* other) const;
  // Checks the first version-1 seal: present ("missing seal version 1"), signed ("missing
  // signature in seal"), its hash the configuration's ("invalid hash in seal: %s"), then the
  // signature over the canonical text under the settings' purpose word. Looks at no flag: what a
  // failure means is the caller's decision.
  base::Error VerifySeal(const cryptography::OrganizationCipher& cipher) const;
};

}  // namespace cv::security
