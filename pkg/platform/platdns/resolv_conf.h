// The text of resolv.conf as the resolv.conf applier reads and writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace cv::platdns {

// The addresses of the "nameserver" lines, in order; lines whose address does not parse are
// skipped.
std::vector<base::Addr> ResolvConfNameservers(std::string_view text);

// The domains of the last "search" or "domain" line (the one the resolver uses).
std::vector<std::string> ResolvConfSearchDomains(std::string_view text);

// Whether text was written by GenerateResolvConf.
bool IsGeneratedResolvConf(std::string_view text);

// original with a heading that names backup_path, then a nameserver line for server, then the
// original's lines without nameserver lines for server.
std::string GenerateResolvConf(std::string_view original, const base::Addr& server,
                               std::string_view backup_path);

// A generated text without what GenerateResolvConf put in front of the original's lines.
std::string StripGeneratedResolvConf(std::string_view generated);

}  // namespace cv::platdns
