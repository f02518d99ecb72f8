// A policy from the controller's request form, and its activity at the evaluation time.
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/security/manifest.h"
#include "pkg/security/policy.h"

namespace cv::security {

PolicyActivity PolicyActivityAt(const msg::ManifestPolicy& policy, bool enabled, base::Time at) {
  const std::optional<base::Time>& from = policy.valid_from_date;
  const std::optional<base::Time>& until = policy.valid_until_date;
  if (!enabled) return {};
  if (from && until && !(*from < *until)) return {};
  if (from && at < *from) return {.active = false, .next_change = *from};
  const bool active = (!from || !(at < *from)) && (!until || at < *until);
  if (active && until) return {.active = true, .next_change = *until};
  return {.active = active, .next_change = std::nullopt};
}

base::Result<ImportedPolicy> ImportPolicyFromRequest(const msg::ManifestPolicy& request,
                                                     const Manifest& manifest, base::Time at) {
  if (request.id.empty()) return base::Error::New("missing id");
  const bool enabled = request.is_enabled.value_or(true);
  const bool bidirectional = request.is_bidirectional.value_or(false);
  const PolicyActivity activity = PolicyActivityAt(request, enabled, at);
  CV_ASSIGN_OR_RETURN(Subject src, ImportSubjectFromRequest(request.src, manifest));
  CV_ASSIGN_OR_RETURN(Subject dst, ImportSubjectFromRequest(request.dst, manifest));

  auto policy = std::make_shared<Policy>();
  policy->id = request.id;
  policy->origin = request.origin.empty() ? kOriginManual : std::string_view(request.origin);
  policy->src = std::move(src);
  policy->dst = std::move(dst);
  policy->source_network_mode = request.source_network_mode
                                    ? std::string_view(*request.source_network_mode)
                                    : kPolicySourceNetworkModeReachable;
  policy->connectivity_class = NormalizedConnectivityClass(request.connectivity_class.value_or(""));
  policy->is_bidirectional_opt = request.is_bidirectional;
  policy->is_bidirectional = bidirectional;
  policy->is_enabled_opt = request.is_enabled;
  policy->is_enabled = enabled;
  if (request.valid_from_date) {
    policy->valid_from_date = std::make_shared<const CanonicalTime>(*request.valid_from_date);
  }
  if (request.valid_until_date) {
    policy->valid_until_date = std::make_shared<const CanonicalTime>(*request.valid_until_date);
  }

  ImportedPolicy out;
  out.active = activity.active;
  if (activity.next_change) out.next_change = *activity.next_change;
  out.policy = std::move(policy);
  return out;
}

}  // namespace cv::security
