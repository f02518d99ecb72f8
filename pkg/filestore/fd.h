// Package-internal: whole reads and writes on file descriptors of the Linux side.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace cv::filestore {

// Reads until the end of the file or max_bytes; path names the file in errors ("read <path>").
base::Result<std::string> ReadUpTo(int fd, std::size_t max_bytes, const std::string& path);
// Writes all of data, resuming after short writes and interruptions.
base::Error WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace cv::filestore
