// Unix-socket connections whose client, as the server sees it, is another process.
#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace cv::testsupport {

// The most connections ConnectFromChild makes at once.
inline constexpr int kMaxChildConnections = 16;

// count (at most kMaxChildConnections) stream connections to the unix socket at path, made by a
// child process that hands them over and exits: the server finds the child in their peer
// credentials (SO_PEERCRED), the caller holds them. Empty when a step fails.
std::vector<base::UniqueFd> ConnectFromChild(const std::string& path, int count);

}  // namespace cv::testsupport
