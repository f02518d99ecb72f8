#include "pkg/security/manifest_activity_split.h"

#include <utility>

#include "pkg/security/manifest_builder.h"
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
  ManifestBuilder builder(manifest);
  Manifest::Fields& out = builder.fields();
  out.active_policies = {};
  out.inactive_policies = {};
  out.next_activity_change_time = {};
  // The policy list is in manifest order already, and the import sorts both parts by the same
  // stable order, so filtering keeps the import's order.
  for (const PolicyRef& policy : manifest.policies()) {
    const PolicyActivity activity = ImportedPolicyActivityAt(*policy, at);
    (activity.active ? out.active_policies : out.inactive_policies).push_back(policy);
    base::Time& next = out.next_activity_change_time;
    if (activity.next_change && (next.IsZero() || *activity.next_change < next)) {
      next = *activity.next_change;
    }
  }
  return std::move(builder).Build();
}

}  // namespace cv::security
