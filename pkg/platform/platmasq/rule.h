// Host masquerading rules for the active tunnel: the rule record, its text form and the
// normalisation (validation, masking, de-duplication and a fixed order) that managers apply to
// what they are given. Plain values and pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace cv::platmasq {

// On which side of the tunnel the address translation happens: "source" or "destination".
using NATSide = std::string;
inline constexpr std::string_view kNATSideSource = "source";
inline constexpr std::string_view kNATSideDestination = "destination";

struct Rule {
  base::Prefix source;  // unset: the tunnel itself (all tunnel traffic)
  base::Prefix destination;
  NATSide nat_side;

  // "10.1.0.0/16 -> 192.168.0.0/24 (source-side)", "<tunnel>" for an unset source.
  std::string String() const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// A rule as a manager applied it on one host interface. Its text form is the rule's.
struct AppliedRuleSnapshot : Rule {
  std::string interface_name;

  friend bool operator==(const AppliedRuleSnapshot&, const AppliedRuleSnapshot&) = default;
};

// The rules masked, de-duplicated and sorted, so that the result depends neither on the input
// order nor on duplicates. Fails on the first rule without destination, a source-side rule
// without source, or a side other than "source" and "destination" (compared exactly).
base::Result<std::vector<Rule>> NormalizeRules(std::vector<Rule> rules);

// Sorts in place by CompareRules.
void SortRules(std::vector<Rule>& rules);

// -1, 0 or +1: by NAT side ("source", then "destination", then any other text), then source
// prefix, then destination prefix. Prefixes compare by network address (unset first, IPv4
// before IPv6, then numerically), then length (shorter first), then the address as stored.
int CompareRules(const Rule& a, const Rule& b);
int CompareNATSides(std::string_view a, std::string_view b);

}  // namespace cv::platmasq

template <>
struct std::hash<cv::platmasq::Rule> {
  std::size_t operator()(const cv::platmasq::Rule& rule) const noexcept;
};
