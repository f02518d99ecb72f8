// Network specifications: the short texts by which users and settings name a network, an
// interface or a list of addresses, with options:
//   eth0, type=lan; name=Office, scan=disabled
//   10.1.0.0/16, 192.168.5.0/24
// Items are separated by "," or ";"; an item with "=" is an option.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::utils {

struct NetworkSpec {
  // Exactly one of if_name and net_addresses is filled.
  std::string if_name{};
  std::vector<std::string> net_addresses{};  // normalised prefixes
  std::string type{};                       // normalised network type, empty when not given
  std::string name{};
  std::optional<bool> scan{};  // none for "default" or when not given
};

// Parses spec. The switches allow the options type=, name= and scan=, require every address to
// be IPv4, and select attachment mode, in which the value must be exactly one interface name.
base::Result<NetworkSpec> ParseNetworkSpec(std::string_view spec, bool allow_type, bool allow_name,
                                           bool allow_scan, bool require_ipv4, bool attachment);

}  // namespace cv::utils
