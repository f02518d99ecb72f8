#include "pkg/utils/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/base64.h"

namespace cv::utils {

std::string RandomOpaque(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (n > INT_MAX || RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("system random source failed");
  }
  return base::Base64URLEncode(bytes);
}

}  // namespace cv::utils
