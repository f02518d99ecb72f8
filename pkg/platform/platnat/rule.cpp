#include "pkg/platform/platnat/rule.h"

namespace cv::platnat {
namespace {

bool IsIPv4Prefix(const base::Prefix& prefix) { return prefix.IsValid() && prefix.Addr().Is4(); }

}  // namespace

bool Rule::Valid() const {
  return IsIPv4Prefix(source) && IsIPv4Prefix(destination) && translated_source.Is4() &&
         translated_source.IsGlobalUnicast();
}

}  // namespace cv::platnat

std::size_t std::hash<cv::platnat::Rule>::operator()(const cv::platnat::Rule& rule) const noexcept {
  std::size_t seed = std::hash<cv::base::Prefix>{}(rule.source);
  for (std::size_t part : {std::hash<cv::base::Prefix>{}(rule.destination),
                           std::hash<cv::base::Addr>{}(rule.translated_source)}) {
    seed ^= part + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}
