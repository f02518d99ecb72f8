// STUN server URIs (RFC 7064): "stun:" or "stuns:", a host (an IPv6 literal in square
// brackets) and an optional ":" port; 3478 and 5349 by default. A query part is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::stun {

struct URI {
  std::string scheme;  // "stun" or "stuns"
  std::string host;    // without brackets
  std::uint16_t port = 0;

  // host ":" port, the host in square brackets when it holds a colon.
  std::string HostPort() const;
};

base::Result<URI> ParseURI(std::string_view text);

}  // namespace cv::stun
