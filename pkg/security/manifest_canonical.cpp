// The manifest's canonical object, fingerprint, hash and seal.
#include <utility>

#include "pkg/security/canonical.h"
#include "pkg/security/manifest.h"
#include "pkg/security/security_object_sort.h"

namespace cv::security {
namespace {

template <class Record, class Less>
void AddKind(base::Json& object, const char* key, const std::vector<Record*>& records, Less less) {
  if (records.empty()) return;
  object[key] =
      SortedSecurityObjects(records, less, [](const Record& r) { return r.SecurityObject(); });
}

}  // namespace

base::Json Manifest::SecurityObject() const {
  base::Json out = base::Json::object();
  AddKind(out, "users", users(), CompareUsersByManifestOrder);
  AddKind(out, "groups", groups(), CompareGroupsByManifestOrder);
  AddKind(out, "nodes", nodes(), CompareNodesByManifestOrder);
  AddKind(out, "tags", tags(), CompareTagsByManifestOrder);
  AddKind(out, "networks", networks(), CompareNetworksByManifestOrder);
  AddKind(out, "zones", zones(), CompareZonesByManifestOrder);
  if (!policies().empty()) {
    // Sorting puts services in order in place; copies keep a published manifest untouched.
    security::Policies sorted;
    sorted.reserve(policies().size());
    for (const PolicyRef& policy : policies()) sorted.push_back(std::make_shared<Policy>(*policy));
    sorted.SortForManifest();
    base::Json policies = base::Json::array();
    for (const PolicyRef& policy : sorted) policies.push_back(policy->SecurityObject());
    out["policies"] = std::move(policies);
  }
  return out;
}

base::Result<std::string> Manifest::ComputeFingerprint() const {
  base::Result<std::string> text = CanonicalJSON(SecurityObject());
  if (!text.ok()) return base::Errorf("failed to canonicalize manifest: {}", text.error());
  return text;
}

base::Result<std::string> Manifest::ComputeHash() const {
  CV_ASSIGN_OR_RETURN(const std::string fingerprint, ComputeFingerprint());
  return HashString(fingerprint);
}

base::Error Manifest::Seal(const cryptography::OrganizationCipher& cipher) {
  return Seal(cipher, kSealVersionSecurityManifest);
}

base::Error Manifest::Seal(const cryptography::OrganizationCipher& cipher, std::int64_t version) {
  base::Result<std::string> fingerprint = ComputeFingerprint();
  if (!fingerprint.ok())
    return base::Errorf("failed to compute fingerprint: {}", fingerprint.error());
  base::Result<std::string> hash = HashString(*fingerprint);
  if (!hash.ok()) return base::Errorf("failed to compute hash: {}", hash.error());
  base::Result<cryptography::Signature> signature = cipher.SignSecurityManifest(*fingerprint);
  if (!signature.ok()) return base::Errorf("failed to sign fingerprint: {}", signature.error());
  auto seal = std::make_shared<security::Seal>();
  seal->version = version;
  seal->hash = std::move(hash).value();
  seal->signature = std::move(signature).value();
  fields_.seals = security::Seals{std::move(seal)};
  return {};
}

base::Error Manifest::VerifySeal(const cryptography::OrganizationCipher& cipher) const {
  return VerifySeal(kSealVersionSecurityManifest, cipher);
}

base::Error Manifest::VerifySeal(std::int64_t version,
                                 const cryptography::OrganizationCipher& cipher) const {
  const SealRef seal = seals().GetVersion(version);
  if (!seal) return base::Errorf("missing seal version {}", version);
  if (!seal->signature) return base::Error::New("missing signature in seal");
  base::Result<std::string> fingerprint = ComputeFingerprint();
  if (!fingerprint.ok())
    return base::Errorf("failed to compute fingerprint: {}", fingerprint.error());
  base::Result<std::string> hash = HashString(*fingerprint);
  if (!hash.ok()) return base::Errorf("failed to compute hash: {}", hash.error());
  if (*hash != seal->hash) return base::Errorf("invalid hash in seal: {}", seal->hash);
  return cipher.VerifySecurityManifest(*fingerprint, seal->signature);
}

}  // namespace cv::security
