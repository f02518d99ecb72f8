// DNS servers of the host as the DNS manager reads and applies them.
#pragma once

#include <string>
#include <vector>

#include "base/netip.h"

namespace cv::platdns {

// Sources this package produces: configured on the interface, or learnt from DHCP.
inline constexpr char kSourceStatic[] = "static";
inline constexpr char kSourceDHCP[] = "dhcp";
// The source of entries built from a bare address (RemoveDNSEntry, Recovery).
inline constexpr char kSourceUnknown[] = "unknown";

// One DNS server of the host.
struct Entry {
  base::AddrPort entry;
  std::string source;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Resolver {
  base::AddrPort entry;
  std::string source;
  std::vector<std::string> search_domains;
  std::vector<std::string> match_domains;  // never filled here

  friend bool operator==(const Resolver&, const Resolver&) = default;
};

// Same length, and every entry of b occurs in a (address with port, and source). Order does not
// matter and repeated entries are not counted.
bool EntrySliceEqual(const std::vector<Entry>& a, const std::vector<Entry>& b);

}  // namespace cv::platdns
