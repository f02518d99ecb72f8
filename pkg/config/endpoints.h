// The local API's endpoints: "unix://" followed by the percent-encoded absolute socket path, or
// an http or https URL of host and port. A unix endpoint names no host.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::config {

inline constexpr std::string_view kDefaultWebEndpoint = "https://localhost:5180";

// "unix://" + the absolute form of run_dir + "/corvad.sock", percent-encoded where a URL path
// needs it (blanks, "%", "?", "#", ...).
std::string LocalEndpointForRunDir(const std::string& run_dir);

// LocalEndpointForRunDir of the run folder this process chose; computed on the first call.
const std::string& DefaultLocalEndpoint();

// Whether endpoint is an endpoint the local API can serve: a URL whose scheme is unix, http or
// https (in any letter case), and a unix endpoint without a host.
base::Error ValidateCtrlSocketURL(std::string_view endpoint);

// The socket path of a unix endpoint, percent-decoded.
base::Result<std::string> UnixSocketPath(std::string_view endpoint);

}  // namespace cv::config
