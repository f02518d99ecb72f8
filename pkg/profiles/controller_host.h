// The controller host of a profile goes into the uplink's URL, so only a host is accepted: a
// DNS name or an IP literal (IPv6 in brackets when a port follows), with an optional port.
#pragma once

#include <string_view>

#include "base/error.h"

namespace cv::profiles {

// Success for a valid host; else "invalid controller host %q".
base::Error ValidateControllerHost(std::string_view host);

}  // namespace cv::profiles
