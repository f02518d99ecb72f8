// One installed rule list of the firewall engine: the rules as given, their matcher and one
// traffic counter per given position. A policy never changes after it is built (only its
// counters move, atomically); replacing the rules installs a new one, so traffic restarts from
// zero with every list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/platform/platfw/rule.h"
#include "pkg/platform/platfw/rule_matcher.h"

namespace cv::platfw {

// The directions on cache lines of their own: a flow's two directions usually pass on different
// threads (the tunnel's send and receive sides).
struct RuleTrafficCounter {
  alignas(64) std::atomic<std::uint64_t> forward_packets{0};
  std::atomic<std::uint64_t> forward_bytes{0};
  alignas(64) std::atomic<std::uint64_t> reverse_packets{0};
  std::atomic<std::uint64_t> reverse_bytes{0};
};

struct FirewallPolicy {
  explicit FirewallPolicy(std::vector<Rule> given)
      : serial(NextSerial()),
        rules(std::move(given)),
        matcher(rules),
        traffic(std::make_unique<RuleTrafficCounter[]>(rules.size())) {}

  // The counter of the rule at a matcher position (counters are kept by given position).
  RuleTrafficCounter& TrafficOf(std::size_t matcher_position) const {
    return traffic[matcher.GivenIndex(matcher_position)];
  }

  // Unique among the policies of every engine of the process, so that what was read under one
  // policy is never taken for another's.
  const std::uint64_t serial;
  const std::vector<Rule> rules;
  const RuleMatcher matcher;
  const std::unique_ptr<RuleTrafficCounter[]> traffic;  // one per rule of rules

 private:
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

}  // namespace cv::platfw
