#include "pkg/relay/node_address.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/base64.h"

namespace cv::relay {

std::string NodeAddress::Base64() const { return base::Base64Encode(bytes_); }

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
