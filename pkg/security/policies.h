// Policies: an ordered list of shared policies. The policy resolution operations that the
// connectivity compiler chains (filters, resolutions, collapsing) build on this list too.
#pragma once

#include "pkg/security/list.h"
#include "pkg/security/policy.h"

namespace cv::security {

class Policies : public List<Policies, PolicyRef> {
 public:
  using List::List;

  static bool Same(const PolicyRef& a, const PolicyRef& b) { return a && b && a->Equal(*b); }

  // The same length and Equal position by position.
  bool Equal(const Policies& other) const;
  bool HasTimeDependentActivity() const;

  // Puts each policy's source and destination services in canonical order (in place), then
  // orders the list by the policies' sort keys, source network mode, normalised class and id,
  // all byte-wise ascending. Policies equal in all four keep their order.
  Policies& SortForManifest();
};

}  // namespace cv::security
