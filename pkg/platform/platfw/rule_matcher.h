// The engine's index over one rule list: the valid rules, bucketed per family by service so that
// a packet is compared only with the rules that can match it, answering which rule of the list
// matches a packet first. Built once per list and never changed; any number of threads read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/platform/platfw/rule.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::platfw {

// Both prefixes valid, of one family that is the rule's family, and ports only on TCP or UDP
// and never 0. A service without ports is valid for any protocol.
bool ValidRule(const Rule& rule);

class RuleMatcher {
 public:
  // Keeps copies of the valid rules in the order given; invalid rules can never match.
  explicit RuleMatcher(const std::vector<Rule>& rules);

  // The matcher position of the first (lowest position) valid rule that matches the packet.
  std::optional<std::size_t> FirstMatchingRule(const platpacket::Packet& packet) const;

  std::size_t size() const { return rules_.size(); }
  // The rule at a matcher position, and that rule's position in the list given.
  const Rule& rule(std::size_t position) const { return rules_[position]; }
  std::size_t GivenIndex(std::size_t position) const { return rule_indexes_[position]; }

 private:
  // Lists of matcher positions, each ascending.
  struct FamilyBuckets {
    std::vector<std::uint32_t> any;                                      // without a service
    std::array<std::vector<std::uint32_t>, 256> proto;                   // no destination port
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> port;  // by (protocol, port)
  };

  static std::uint32_t ServiceKey(platpacket::Protocol protocol, std::uint16_t port) {
    return std::uint32_t{protocol.Number()} << 16 | port;
  }
  const FamilyBuckets* BucketsFor(platpacket::AddressFamily family) const;
  // Lowers best to the first position in list below it whose rule matches.
  void Scan(const std::vector<std::uint32_t>& list, const platpacket::Packet& packet,
            std::size_t& best) const;

  std::vector<Rule> rules_;
  std::vector<std::size_t> rule_indexes_;
  FamilyBuckets ipv4_;
  FamilyBuckets ipv6_;
};

}  // namespace cv::platfw
