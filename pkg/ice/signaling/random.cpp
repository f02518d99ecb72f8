#include "pkg/ice/signaling/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <vector>

#include "base/strings.h"

namespace cv::signaling {

base::Error OpenSSLRandom(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    return base::Errorf("random source failed: {}", reason.data());
  }
  return {};
}

base::Result<std::string> RandomHex(const RandomSource& source, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (base::Error err = source(bytes)) return err;
  return base::HexLower(bytes);
}

base::Result<Credentials> RandomCredentials(const RandomSource& source) {
  CV_ASSIGN_OR_RETURN(std::string ufrag, RandomHex(source, 8));
  CV_ASSIGN_OR_RETURN(std::string password, RandomHex(source, 16));
  return Credentials{std::move(ufrag), std::move(password)};
}

base::Result<std::uint64_t> RandomNonZeroUint64(const RandomSource& source) {
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    if (base::Error err = source(bytes)) return err;
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    if (value != 0) return value;
  }
}

}  // namespace cv::signaling
