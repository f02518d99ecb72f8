// Random opaque tokens for secrets, identifiers, boot codes and API tokens.
#pragma once

#include <cstddef>
#include <string>

namespace cv::utils {

// n bytes from the system's cryptographic random source as unpadded base64url. Throws
// std::runtime_error if the source fails, which leaves no safe way to go on.
std::string RandomOpaque(std::size_t n);

}  // namespace cv::utils
