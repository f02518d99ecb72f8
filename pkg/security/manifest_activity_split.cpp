#include "pkg/security/manifest_activity_split.h"

#include "pkg/security/policy.h"

namespace cv::security {

namespace {
// The activity of an imported policy, by the rules its request form is imported by.
PolicyActivity ImportedPolicyActivityAt(const Policy& policy, base::Time at) {
  msg::ManifestPolicy window;
  if (policy.valid_from_date) window.valid_from_date = policy.valid_from_date->Time();
  if (policy.valid_until_date) window.valid_until_date = policy.valid_until_date->Time();
  return PolicyActivityAt(window, policy.is_enabled, at);
}
}  // namespace

std::shared_ptr<Manifest> SplitPolicyActivityAt(const Manifest& manifest, base::Time at) {
  auto out = std::make_shared<Manifest>(manifest);
  out->active_policies = {};
  out->inactive_policies = {};
  out->next_activity_change_time = {};
  // The policy list is in manifest order already, and the import sorts both parts by the same
  // stable order, so filtering keeps the import's order.
  for (const PolicyRef& policy : manifest.policies) {
    const PolicyActivity activity = ImportedPolicyActivityAt(*policy, at);
    (activity.active ? out->active_policies : out->inactive_policies).push_back(policy);
    if (activity.next_change && (out->next_activity_change_time.IsZero() ||
                                 *activity.next_change < out->next_activity_change_time)) {
      out->next_activity_change_time = *activity.next_change;
    }
  }
  return out;
}

}  // namespace cv::security
