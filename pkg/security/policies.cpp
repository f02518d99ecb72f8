#include "pkg/security/policies.h"

#include <algorithm>

namespace cv::security {

bool Policies::Equal(const Policies& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!Same(items_[i], other[i])) return false;
  }
  return true;
}

bool Policies::HasTimeDependentActivity() const {
  return std::any_of(items_.begin(), items_.end(),
                     [](const PolicyRef& p) { return p && p->HasTimeDependentActivity(); });
}

}  // namespace cv::security
