// The orders and canonical texts that the diagnostics builders share. Prefix order: by the
// masked address (IPv4 before IPv6, then numerically), then the length (shorter first), then
// the address as given; address order: IPv4 before IPv6, then numerically.
#pragma once

#include <string>
#include <string_view>

#include "base/netip.h"

namespace cv::runshared {

int ComparePrefixes(const base::Prefix& a, const base::Prefix& b);
// By prefix order when both texts are prefixes, else byte-wise.
int ComparePrefixTexts(std::string_view a, std::string_view b);
// By address order when both texts are addresses, else byte-wise.
int CompareAddrTexts(std::string_view a, std::string_view b);

// The parsed address (an IPv4-mapped one as IPv4), or the trimmed text when it does not parse.
std::string CanonicalAddrText(std::string_view text);
// The parsed prefix masked to its network, or the trimmed text when it does not parse.
std::string CanonicalPrefixText(std::string_view text);

}  // namespace cv::runshared
