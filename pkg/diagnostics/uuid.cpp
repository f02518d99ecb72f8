#include "pkg/diagnostics/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/strings.h"

namespace cv::diagnostics {

base::Result<std::string> NewUUIDv4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return base::Error::New("random source failed");
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::span<const std::uint8_t> s(b);
  return base::HexLower(s.subspan(0, 4)) + "-" + base::HexLower(s.subspan(4, 2)) + "-" +
         base::HexLower(s.subspan(6, 2)) + "-" + base::HexLower(s.subspan(8, 2)) + "-" +
         base::HexLower(s.subspan(10, 6));
}

}  // namespace cv::diagnostics
