#include "pkg/platform/platdns/entry.h"

#include <algorithm>

namespace cv::platdns {

bool EntrySliceEqual(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(b.begin(), b.end(), [&](const Entry& wanted) {
    return std::find(a.begin(), a.end(), wanted) != a.end();
  });
}

}  // namespace cv::platdns
