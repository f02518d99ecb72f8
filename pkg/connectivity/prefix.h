// Address prefixes as the manifest writes node and network addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/netip.h"
#include "base/result.h"

namespace cv::connectivity {

// "10.1.2.3/8" gives the masked 10.0.0.0/8; a plain address gives its host prefix (/32 or
// /128) without any IPv6 zone. Blanks around the text are ignored.
base::Result<base::Prefix> ParseIPPrefix(std::string_view text);

// Whether ParseIPPrefix accepts the text. A plain dotted-quad IPv4 address, the common form of a
// node's address, is checked in place without building the prefix.
bool IsIPPrefix(std::string_view text);

// prefix.Masked(); an IPv4 prefix without host bits, as a node's /32 is, is given back as it is.
base::Prefix MaskedPrefix(const base::Prefix& prefix);

// Appends prefix.String(); an IPv4 prefix, the common case, is written without the address's
// own text.
void AppendPrefixText(std::string& out, const base::Prefix& prefix);

}  // namespace cv::connectivity
