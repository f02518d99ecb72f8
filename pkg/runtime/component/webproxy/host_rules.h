// The host a request is for, by the rules of RFC 9112 (section 3.2): exactly one valid "Host"
// header, and for an absolute-form target its authority in place of the header. The proxy
// answers 400 to a request that breaks them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::component::webproxy {

struct RequestHost {
  std::string host;    // host and optional port
  std::string target;  // the target in origin form (path and query)
};

// Fails for a missing, repeated or malformed "Host", a malformed absolute-form target and a
// target in any other form than origin or absolute form.
base::Result<RequestHost> ResolveRequestHost(std::string_view target,
                                             const std::vector<std::string_view>& host_headers);

}  // namespace cv::component::webproxy
