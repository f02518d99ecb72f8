#include "pkg/security/manifest_activity_split.h"

#include "pkg/security/policy.h"

namespace cv::security {

namespace {
// The activity of an imported policy, by the rules its request form is imported by.
PolicyActivity ImportedPolicyActivityAt(const Policy& policy, base::Time at) {
  msg::ManifestPolicy window;
  if (policy.ValidFromDate) window.valid_from_date = policy.ValidFromDate->Time();
  if (policy.ValidUntilDate) window.valid_until_date = policy.ValidUntilDate->Time();
  return PolicyActivityAt(window, policy.IsEnabled, at);
}
}  // namespace

std::shared_ptr<Manifest> SplitPolicyActivityAt(const Manifest& manifest, base::Time at) {
  auto out = std::make_shared<Manifest>(manifest);
  out->ActivePolicies = {};
  out->InactivePolicies = {};
  out->NextActivityChangeTime = {};
  // The policy list is in manifest order already, and the import sorts both parts by the same
  // stable order, so filtering keeps the import's order.
  for (const PolicyRef& policy : manifest.Policies) {
    const PolicyActivity activity = ImportedPolicyActivityAt(*policy, at);
    (activity.active ? out->ActivePolicies : out->InactivePolicies).push_back(policy);
    if (activity.next_change && (out->NextActivityChangeTime.IsZero() ||
                                 *activity.next_change < out->NextActivityChangeTime)) {
      out->NextActivityChangeTime = *activity.next_change;
    }
  }
  return out;
}

}  // namespace cv::security
