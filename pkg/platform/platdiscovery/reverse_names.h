// Reverse names and the DNS messages of reverse lookups: the PTR query for an address and the
// names an answer gives for it, over the DNS codec (bounded names, no pointer loops). Unicast
// answers must match their query; mDNS answers are read for every address asked at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platdiscovery/scanner.h"

namespace cv::platdiscovery {

// "7.1.168.192.in-addr.arpa." for 192.168.1.7; empty for anything but IPv4.
std::string ReverseName(const base::Addr& address);

// One message asking PTR of each name (class IN), recursion desired for a unicast resolver.
base::Result<std::vector<std::uint8_t>> PackPTRQuery(std::uint16_t id,
                                                     const std::vector<std::string>& names,
                                                     bool recursion_desired);

// What a resolver's answer says of `name`.
struct PTRAnswer {
  // False for a failure another resolver may not share (server failure, refusal, truncation).
  bool final = false;
  std::vector<std::string> names;  // without the final dot
};

// The answer to PackPTRQuery(id, {name}, true); an error when the message is malformed or is
// not that answer (another id, question or opcode, not a response).
base::Result<PTRAnswer> ParsePTRAnswer(std::span<const std::uint8_t> wire, std::uint16_t id,
                                       const std::string& name);

// The names an mDNS response gives for the asked addresses (keyed by ReverseName), from PTR
// records in its answer and additional sections; one observation per address heard, in the order
// of their reverse names. Malformed messages, queries and messages with another id give nothing.
std::vector<HostnameObservation> ParseMDNSAnswer(std::span<const std::uint8_t> wire,
                                                 std::uint16_t id,
                                                 const std::map<std::string, base::Addr>& asked);

}  // namespace cv::platdiscovery
