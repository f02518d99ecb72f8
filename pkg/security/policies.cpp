#include "pkg/security/policies.h"

#include <algorithm>

#include "pkg/security/policy_unique.h"

namespace cv::security {
namespace {

// Below this many comparisons a plain scan beats building the index.
constexpr std::size_t kLinearAddUniqueLimit = 64;

}  // namespace

Policies& Policies::AddUnique(const Policies& list) {
  if (&list == this) {
    const Policies copy = list;
    return AddUnique(copy);
  }
  // Each new element is compared with the members and with the new ones before it.
  if (list.size() * (items_.size() + list.size()) <= kLinearAddUniqueLimit) {
    return List::AddUnique(list);
  }
  UniquePolicies unique(std::move(*this));
  unique.AddAll(list);
  *this = unique.Take();
  return *this;
}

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
