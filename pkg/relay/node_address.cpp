#include "pkg/relay/node_address.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/base64.h"

namespace cv::relay {

std::string NodeAddress::Base64() const { return base::Base64Encode(bytes_); }

std::string NodeAddress::Base62() const {
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  Bytes number = bytes_;
  std::string text(kBase62Length, '0');
  // Long division of the big-endian number by 62, one digit from the right at a time.
  for (std::size_t digit = kBase62Length; digit-- > 0;) {
    unsigned remainder = 0;
    for (std::uint8_t& byte : number) {
      const unsigned value = remainder << 8 | byte;
      byte = static_cast<std::uint8_t>(value / 62);
      remainder = value % 62;
    }
    text[digit] = kDigits[remainder];
  }
  return text;
}

NodeAddress NodeAddressFromSerial(std::string_view serial) {
  NodeAddress address;
  unsigned int size = 0;
  if (EVP_Digest(serial.data(), serial.size(), address.mutable_bytes().data(), &size,
                 EVP_blake2s256(), nullptr) != 1 ||
      size != kNodeAddressSize) {
    throw std::runtime_error("BLAKE2s-256 is not available");
  }
  return address;
}

const NodeAddress* RelayNodeAddressFromNetAddr(const transport::NetAddr* addr) {
  return dynamic_cast<const NodeAddress*>(addr);
}

}  // namespace cv::relay
