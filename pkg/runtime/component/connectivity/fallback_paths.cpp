#include "pkg/runtime/component/connectivity/fallback_paths.h"

namespace cv::component::connectivity {

void FallbackPaths::Reset(std::size_t count) {
  winners_.assign(count, nullptr);
  evaluated_.assign(count, false);
  hops_.assign(count, IndexedPolicy::kNoNode);
  multi_hop_.assign(count, false);
}

void FallbackPaths::AddHop(FallbackKeyNumber path, NodeNumber hop) {
  if (hops_[path] == IndexedPolicy::kNoNode) {
    hops_[path] = hop;
  } else if (hops_[path] != hop) {
    multi_hop_[path] = true;
  }
}

bool FallbackPaths::IsFallbackPath(FallbackKeyNumber path) const {
  return path < multi_hop_.size() && multi_hop_[path];
}

}  // namespace cv::component::connectivity
