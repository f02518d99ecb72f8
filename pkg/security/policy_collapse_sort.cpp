// CollapseOverlapping and Sort of Policies.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "pkg/security/policies.h"

namespace cv::security {
namespace {

bool Covers(const PolicyRef& covered, const PolicyRef& by) {
  return covered && by && covered->IsCoveredBy(*by);
}

}  // namespace

// Positions are those of the shrinking list: after a removal below i, index i names the policy
// that followed, and the scan goes on from the same j.
Policies Policies::CollapseOverlapping() const {
  std::vector<PolicyRef> out = items_;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t j = 0;
    while (i < out.size() && j < out.size()) {
      if (j == i) {
        ++j;
      } else if (Covers(out[i], out[j])) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        j = 0;
      } else if (Covers(out[j], out[i])) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
  return Policies(std::move(out));
}

Policies& Policies::Sort() {
  std::vector<std::string> texts;
  texts.reserve(items_.size());
  for (const PolicyRef& policy : items_) texts.push_back(policy ? policy->String() : "");
  std::vector<std::size_t> order(items_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  std::vector<PolicyRef> sorted;
  sorted.reserve(items_.size());
  for (std::size_t i : order) sorted.push_back(std::move(items_[i]));
  items_ = std::move(sorted);
  return *this;
}

}  // namespace cv::security
