// The policy order of the manifest's canonical object. The sort key must come out as the
// issuer's does, or the manifest hash differs.
#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/security/canonical.h"
#include "pkg/security/policies.h"

namespace cv::security {
namespace {

base::Json SubjectLegacySecuritySortObject(const Subject& subject) {
  base::Json out = base::Json::object();
  out["type"] = subject.Type();
  out["name"] = subject.Name();
  if (!subject.services.empty()) {
    base::Json services = base::Json::array();
    for (const ServiceRef& service : subject.services) {
      services.push_back(service->SecurityObject());
    }
    out["services"] = std::move(services);
  }
  return out;
}

// Subject ids, origin, mode and class are left out: they only break ties later.
base::Json PolicyLegacySecuritySortObject(const Policy& policy) {
  base::Json out = base::Json::object();
  out["src"] = SubjectLegacySecuritySortObject(policy.src);
  out["dst"] = SubjectLegacySecuritySortObject(policy.dst);
  if (policy.is_bidirectional) out["isBidirectional"] = true;
  if (!policy.is_enabled) out["isEnabled"] = false;
  if (policy.valid_from_date) out["validFromDate"] = *policy.valid_from_date;
  if (policy.valid_until_date) out["validUntilDate"] = *policy.valid_until_date;
  return out;
}

// The canonical text of the sort object; its plain serialisation should canonicalisation fail.
std::string PolicyLegacySecuritySortKey(const Policy& policy) {
  base::Json object = PolicyLegacySecuritySortObject(policy);
  base::Result<std::string> key = CanonicalJSON(object);
  if (key.ok()) return std::move(key).value();
  return object.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace

Policies& Policies::SortForManifest() {
  for (const PolicyRef& policy : items_) {
    SortServices(policy->src.services);
    SortServices(policy->dst.services);
  }
  // Each key is computed once: canonicalising inside the comparison would cost n log n texts.
  std::vector<std::string> keys;
  keys.reserve(items_.size());
  for (const PolicyRef& policy : items_) keys.push_back(PolicyLegacySecuritySortKey(*policy));
  std::vector<std::size_t> order(items_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Policy& pa = *items_[a];
    const Policy& pb = *items_[b];
    return std::forward_as_tuple(keys[a], pa.source_network_mode,
                                 NormalizedConnectivityClass(pa.connectivity_class), pa.id) <
           std::forward_as_tuple(keys[b], pb.source_network_mode,
                                 NormalizedConnectivityClass(pb.connectivity_class), pb.id);
  });
  std::vector<PolicyRef> sorted;
  sorted.reserve(items_.size());
  for (std::size_t i : order) sorted.push_back(std::move(items_[i]));
  items_ = std::move(sorted);
  return *this;
}

}  // namespace cv::security
