// Firewall rules: a rule admits (or, with deny, refuses) the first packet of a flow by address
// family, source and destination prefix and an optional service (protocol and ports). The
// firewall component builds an ordered list of them, sorts it with Compare, removes duplicates
// by Key and drops rules that another rule Covers; the engine picks the first rule of the list
// that matches a packet. Rules are plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netip.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/protocol.h"

namespace cv::platfw {

struct ServiceMatch {
  platpacket::Protocol protocol{};
  std::uint16_t port = 0;  // destination port
  bool has_port = false;
  std::uint16_t src_port = 0;
  bool has_src_port = false;

  // The first difference decides: protocol, has_port (having one is greater), port,
  // has_src_port, src_port.
  int Compare(const ServiceMatch& other) const;
  bool Equal(const ServiceMatch& other) const { return *this == other; }
  // "tcp 1024->22", "udp 5353->Any", "tcp/443", or the protocol's text alone.
  std::string String() const;

  friend bool operator==(const ServiceMatch&, const ServiceMatch&) = default;
};

// Which policy of the caller produced a rule; carried into diagnostics unchanged.
struct PolicyRef {
  int index = 0;
  std::string summary;

  // By index, then by the text order of summary.
  int Compare(const PolicyRef& other) const;

  friend bool operator==(const PolicyRef&, const PolicyRef&) = default;
};

// The identity of a rule: its prefixes masked, its policy references left out.
struct RuleKey {
  platpacket::AddressFamily family{};
  base::Prefix src{};
  base::Prefix dst{};
  ServiceMatch service{};  // all zero when the rule has none
  bool has_service = false;
  bool deny = false;

  // By family text, src, dst, has_service, then service. deny takes no part in the order, so
  // two keys that differ only in deny compare as equal although Equal tells them apart.
  int Compare(const RuleKey& other) const;
  bool Equal(const RuleKey& other) const { return *this == other; }

  friend bool operator==(const RuleKey&, const RuleKey&) = default;
};

struct Rule {
  platpacket::AddressFamily family{};  // "ipv4" or "ipv6"
  base::Prefix src{};
  base::Prefix dst{};
  std::optional<ServiceMatch> service{};  // none matches every protocol and port
  std::vector<PolicyRef> policy_refs{};
  bool deny = false;  // a matching packet is refused instead of admitted

  RuleKey Key() const;
  // The comparison of the two keys.
  int Compare(const Rule& other) const { return Key().Compare(other.Key()); }
  // Every packet that other selects is selected by this rule with the same verdict: same deny,
  // family and service, and both prefixes of this rule cover those of other.
  bool Covers(const Rule& other) const;
  // Whether the rule selects this first packet of a flow.
  bool MatchesForwardPacket(const platpacket::Packet& packet) const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Both prefixes valid and of one family, inner at least as long as outer, and outer (masked)
// holding inner's masked address.
bool PrefixCovers(const base::Prefix& outer, const base::Prefix& inner);

}  // namespace cv::platfw
