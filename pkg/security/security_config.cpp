#include "pkg/security/security_config.h"

#include "base/json.h"
#include "pkg/security/canonical.h"

namespace cv::security {

msg::SecurityConfig SecurityConfig::Export() const {
  msg::SecurityConfig out;
  out.requires_manifest_signature = requires_manifest_signature;
  return out;
}

bool SecurityConfig::Equal(const SecurityConfig* other) const {
  return other != nullptr && other->requires_manifest_signature == requires_manifest_signature;
}

base::Result<std::string> SecurityConfig::ComputeFingerprintV1() const {
  base::Json object = base::Json::object();
  object["requiresManifestSignature"] = requires_manifest_signature;
  base::Result<std::string> text = CanonicalJSON(std::move(object));
  if (!text.ok()) return base::Errorf("failed to canonicalize security config: {}", text.error());
  return text;
}

base::Result<std::string> SecurityConfig::ComputeHashV1() const {
  CV_ASSIGN_OR_RETURN(const std::string fingerprint, ComputeFingerprintV1());
  return HashString(fingerprint);
}

}  // namespace cv::security
