#include "wireguard/control/internal/wgwindows/internal/ioctl/ioctl.h"

#include <algorithm>

namespace cv::wireguard::ioctl {
namespace {

template <class Int>
void Put(std::span<std::uint8_t> out, std::size_t offset, Int value) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    out[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

template <class Int>
Int Get(std::span<const std::uint8_t> in, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    value |= static_cast<std::uint64_t>(in[offset + i]) << (8 * i);
  }
  return static_cast<Int>(value);
}

void PutBytes(std::span<std::uint8_t> out, std::size_t offset, std::span<const std::uint8_t> in) {
  std::copy(in.begin(), in.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

template <std::size_t N>
std::array<std::uint8_t, N> GetBytes(std::span<const std::uint8_t> in, std::size_t offset) {
  std::array<std::uint8_t, N> bytes{};
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, bytes.begin());
  return bytes;
}

std::span<std::uint8_t> Grow(std::vector<std::uint8_t>& buffer, std::size_t size) {
  const std::size_t start = buffer.size();
  buffer.resize(start + size, 0);
  return std::span<std::uint8_t>(buffer).subspan(start);
}

base::Error TooShort() { return base::Error::New("ioctl: configuration buffer too short"); }

}  // namespace

const base::Error ErrInvalidParameter = base::Error::New("The parameter is incorrect.");

base::Addr RawSockaddrInet::IP() const {
  if (family == kAFInet) return base::AddrFrom4(GetBytes<4>(data, 2));
  if (family == kAFInet6) return base::AddrFrom16(GetBytes<16>(data, 6));
  return base::Addr();
}

std::uint16_t RawSockaddrInet::Port() const {
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

base::Error RawSockaddrInet::SetIP(const base::Addr& ip, std::uint16_t port) {
  if (!ip.IsValid()) return ErrInvalidParameter;
  data.fill(0);
  data[0] = static_cast<std::uint8_t>(port >> 8);
  data[1] = static_cast<std::uint8_t>(port);
  if (ip.Is4() || ip.Is4In6()) {
    family = kAFInet;
    PutBytes(data, 2, ip.Unmap().As4());
  } else {
    family = kAFInet6;
    PutBytes(data, 6, ip.As16());
  }
  return {};
}

base::Result<Interface> ConfigReader::ReadInterface() const {
  if (buffer_.size() < kInterfaceSize) return TooShort();
  return Interface{
      .flags = Get<std::uint32_t>(buffer_, 0),
      .listen_port = Get<std::uint16_t>(buffer_, 4),
      .private_key = GetBytes<32>(buffer_, 6),
      .public_key = GetBytes<32>(buffer_, 38),
      .peer_count = Get<std::uint32_t>(buffer_, 72),
  };
}

base::Result<Peer> ConfigReader::PeerAt(std::size_t offset) {
  if (offset > buffer_.size() || buffer_.size() - offset < kPeerSize) return TooShort();
  const auto in = buffer_.subspan(offset, kPeerSize);
  Peer peer{
      .flags = Get<std::uint32_t>(in, 0),
      .protocol_version = Get<std::uint32_t>(in, 4),
      .public_key = GetBytes<32>(in, 8),
      .preshared_key = GetBytes<32>(in, 40),
      .persistent_keepalive = Get<std::uint16_t>(in, 72),
      .endpoint = {},
      .tx_bytes = Get<std::uint64_t>(in, 104),
      .rx_bytes = Get<std::uint64_t>(in, 112),
      .last_handshake = Get<std::uint64_t>(in, 120),
      .allowed_ips_count = Get<std::uint32_t>(in, 128),
  };
  peer.endpoint.family = Get<std::uint16_t>(in, 76);
  peer.endpoint.data = GetBytes<kRawSockaddrInetSize - 2>(in, 78);
  peer_offset_ = offset;
  peer_allowed_ips_ = peer.allowed_ips_count;
  allowed_ip_offset_ = offset + kPeerSize - kAllowedIPSize;
  allowed_ips_read_ = 0;
  return peer;
}

base::Result<Peer> ConfigReader::FirstPeer() { return PeerAt(kInterfaceSize); }

base::Result<Peer> ConfigReader::NextPeer() {
  if (peer_offset_ == 0) return FirstPeer();
  const std::size_t allowed_bytes = std::size_t{peer_allowed_ips_} * kAllowedIPSize;
  return PeerAt(peer_offset_ + kPeerSize + allowed_bytes);
}

base::Result<AllowedIP> ConfigReader::AllowedIPAt(std::size_t offset) {
  // Past the current peer's count lies the next peer's record.
  if (peer_offset_ == 0 || allowed_ips_read_ >= peer_allowed_ips_) {
    return base::Error::New("ioctl: no further allowed address of the current peer");
  }
  if (offset > buffer_.size() || buffer_.size() - offset < kAllowedIPSize) return TooShort();
  allowed_ip_offset_ = offset;
  ++allowed_ips_read_;
  return AllowedIP{
      .address = GetBytes<16>(buffer_, offset),
      .address_family = Get<std::uint16_t>(buffer_, offset + 16),
      .cidr = buffer_[offset + 18],
  };
}

base::Result<AllowedIP> ConfigReader::FirstAllowedIP() {
  allowed_ips_read_ = 0;
  return AllowedIPAt(peer_offset_ + kPeerSize);
}

base::Result<AllowedIP> ConfigReader::NextAllowedIP() {
  return AllowedIPAt(allowed_ip_offset_ + kAllowedIPSize);
}

void ConfigBuilder::AppendInterface(const ioctl::Interface& record) {
  auto out = Grow(buffer_, kInterfaceSize);
  Put(out, 0, record.flags);
  Put(out, 4, record.listen_port);
  PutBytes(out, 6, record.private_key);
  PutBytes(out, 38, record.public_key);
  Put(out, 72, record.peer_count);
}

void ConfigBuilder::AppendPeer(const Peer& record) {
  auto out = Grow(buffer_, kPeerSize);
  Put(out, 0, record.flags);
  Put(out, 4, record.protocol_version);
  PutBytes(out, 8, record.public_key);
  PutBytes(out, 40, record.preshared_key);
  Put(out, 72, record.persistent_keepalive);
  Put(out, 76, record.endpoint.family);
  PutBytes(out, 78, record.endpoint.data);
  Put(out, 104, record.tx_bytes);
  Put(out, 112, record.rx_bytes);
  Put(out, 120, record.last_handshake);
  Put(out, 128, record.allowed_ips_count);
}

void ConfigBuilder::AppendAllowedIP(const AllowedIP& record) {
  auto out = Grow(buffer_, kAllowedIPSize);
  PutBytes(out, 0, record.address);
  Put(out, 16, record.address_family);
  out[18] = record.cidr;
}

}  // namespace cv::wireguard::ioctl
