// NetAddrs: a normalised list of address prefixes, as the security manifest and the network
// component keep them: masked, free of duplicates, IPv4 before IPv6, then by network address
// (unsigned, big-endian), then shorter prefix first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace cv::utils {

class NetAddrs {
 public:
  NetAddrs() = default;  // empty

  const std::vector<base::Prefix>& Prefixes() const { return prefixes_; }
  // Canonical texts ("10.1.0.0/16", "2001:db8::1/128") in the list's order.
  std::vector<std::string> Strings() const;
  // Whether every prefix is IPv4.
  bool IsIPv4Only() const;

 private:
  friend base::Result<NetAddrs> NewNetAddrs(const std::vector<std::string>& texts);
  explicit NetAddrs(std::vector<base::Prefix> prefixes) : prefixes_(std::move(prefixes)) {}

  std::vector<base::Prefix> prefixes_;
};

// Each text is a prefix or a bare address (a host prefix, any IPv6 zone dropped), blanks around
// it allowed. Fails for an empty list, an empty text or one that is neither.
base::Result<NetAddrs> NewNetAddrs(const std::vector<std::string>& texts);

// The first text, empty for an empty list.
std::string PrimaryNetAddress(const std::vector<std::string>& texts);

}  // namespace cv::utils
