#include "pkg/platform/platmasq/rule.h"

#include <fmt/format.h>

#include <algorithm>

namespace cv::platmasq {
namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

int SideRank(std::string_view side) {
  if (side == kNATSideSource) return 0;
  if (side == kNATSideDestination) return 1;
  return 2;
}

int ComparePrefixes(const base::Prefix& a, const base::Prefix& b) {
  if (const int c = a.Masked().Addr().Compare(b.Masked().Addr()); c != 0) return Sign(c);
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits() ? -1 : 1;
  return Sign(a.Addr().Compare(b.Addr()));
}

}  // namespace

std::string Rule::String() const {
  return fmt::format("{} -> {} ({}-side)", source.IsValid() ? source.String() : "<tunnel>",
                     destination, nat_side);
}

int CompareNATSides(std::string_view a, std::string_view b) {
  const int rank_a = SideRank(a);
  const int rank_b = SideRank(b);
  return (rank_a > rank_b) - (rank_a < rank_b);
}

int CompareRules(const Rule& a, const Rule& b) {
  if (const int c = CompareNATSides(a.nat_side, b.nat_side); c != 0) return c;
  if (const int c = ComparePrefixes(a.source, b.source); c != 0) return c;
  return ComparePrefixes(a.destination, b.destination);
}

void SortRules(std::vector<Rule>& rules) {
  std::sort(rules.begin(), rules.end(),
            [](const Rule& a, const Rule& b) { return CompareRules(a, b) < 0; });
}

base::Result<std::vector<Rule>> NormalizeRules(std::vector<Rule> rules) {
  for (Rule& rule : rules) {
    if (rule.source.IsValid()) rule.source = rule.source.Masked();
    if (!rule.destination.IsValid()) {
      return base::Errorf("invalid masquerading rule destination: {}", rule.destination);
    }
    rule.destination = rule.destination.Masked();
    if (rule.nat_side == kNATSideSource) {
      if (!rule.source.IsValid()) {
        return base::Errorf("invalid masquerading rule source for source-side NAT: {}",
                            rule.source);
      }
    } else if (rule.nat_side != kNATSideDestination) {
      return base::Errorf("invalid masquerading NAT side: {}", rule.nat_side);
    }
  }
  SortRules(rules);
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
  return rules;
}

}  // namespace cv::platmasq

std::size_t std::hash<cv::platmasq::Rule>::operator()(
    const cv::platmasq::Rule& rule) const noexcept {
  std::size_t seed = std::hash<cv::base::Prefix>{}(rule.source);
  for (std::size_t part :
       {std::hash<cv::base::Prefix>{}(rule.destination), std::hash<std::string>{}(rule.nat_side)}) {
    seed ^= part + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  }
  return seed;
}
