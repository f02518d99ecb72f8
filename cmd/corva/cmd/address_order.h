// The address orders of the routes and reachability views: texts that parse sort before those
// that do not, by family (IPv4 first), address and length, then by their bytes.
#pragma once

#include <optional>
#include <string_view>

#include "base/netip.h"

namespace cv::corva {

// Negative, zero or positive. A parsed prefix sorts before none; two prefixes compare by family,
// address and length, then by their texts; two unparsed texts by their bytes. This is a strict
// weak order over (prefix, text) pairs whose prefix is a function of the text.
int CompareParsedAddressTexts(const std::optional<base::Prefix>& a_prefix, std::string_view a,
                              const std::optional<base::Prefix>& b_prefix, std::string_view b);

// The text as a prefix as written (host bits kept), or a single address as its full-length
// prefix without a zone; none for other texts.
std::optional<base::Prefix> ParseReachabilityAddress(std::string_view text);

int CompareReachabilityAddresses(std::string_view a, std::string_view b);

// A route destination by its masked prefix; texts that are not prefixes follow, by bytes.
int CompareRouteDestinations(std::string_view a, std::string_view b);

}  // namespace cv::corva
