// NodeAddress: a node's 32-byte address on the relay network, the BLAKE2s-256 digest of its
// serial text. Every relayed datagram carries one: towards the relay its destination, from the
// relay its source, which receivers get as the datagram's network address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/transport/borrowed_packet.h"

namespace cv::relay {

inline constexpr std::size_t kNodeAddressSize = 32;
// 62^43 > 2^256: 43 digits hold every address.
inline constexpr std::size_t kBase62Length = 43;

class NodeAddress final : public transport::NetAddr {
 public:
  using Bytes = std::array<std::uint8_t, kNodeAddressSize>;

  NodeAddress() = default;
  explicit NodeAddress(const Bytes& bytes) : bytes_(bytes) {}
  NodeAddress(const NodeAddress&) = default;
  NodeAddress& operator=(const NodeAddress&) = default;

  const Bytes& bytes() const { return bytes_; }
  Bytes& mutable_bytes() { return bytes_; }
  // Standard Base64 with padding: 44 characters.
  std::string Base64() const;
  // The 32 bytes as one big-endian number in base 62 over "0-9A-Za-z", padded with leading "0"
  // to kBase62Length characters.
  std::string Base62() const;
  std::string String() const override { return Base64(); }
  std::string Network() const override { return "node-relay"; }

  friend bool operator==(const NodeAddress& a, const NodeAddress& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  Bytes bytes_{};
};

NodeAddress NodeAddressFromSerial(std::string_view serial);

// The 32 bytes of addr when it is a node address.
const NodeAddress* RelayNodeAddressFromNetAddr(const transport::NetAddr* addr);

struct NodeAddressHash {
  std::size_t operator()(const NodeAddress& address) const {
    std::size_t h = 0;
    std::memcpy(&h, address.bytes().data(), sizeof(h));  // a digest: any 8 bytes are uniform
    return h;
  }
};

}  // namespace cv::relay
