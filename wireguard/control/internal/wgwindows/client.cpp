#include "wireguard/control/internal/wgwindows/client.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "wireguard/control/internal/wgwindows/internal/ioctl/ioctl.h"

namespace cv::wireguard::wgwindows {
namespace {

constexpr std::uint32_t kInitialLenGuess = 512;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;

wgtypes::Key KeyOf(const ioctl::Key& bytes) {
  wgtypes::Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes().begin());
  return key;
}

ioctl::Key BytesOf(const wgtypes::Key& key) {
  ioctl::Key bytes;
  std::copy(key.bytes().begin(), key.bytes().end(), bytes.begin());
  return bytes;
}

base::Time FromFileTime(std::uint64_t file_time) {
  const std::int64_t since_unix = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                      file_time, std::numeric_limits<std::int64_t>::max())) -
                                  kUnixEpochFileTime;
  return base::Time::FromUnix(since_unix / 10000000, since_unix % 10000000 * 100);
}

wgtypes::IPNet NetOf(const ioctl::AllowedIP& record) {
  if (record.address_family == ioctl::kAFInet) {
    std::array<std::uint8_t, 4> v4;
    std::copy_n(record.address.begin(), 4, v4.begin());
    return {base::AddrFrom4(v4), wgtypes::CIDRMask(record.cidr, 32)};
  }
  if (record.address_family == ioctl::kAFInet6) {
    return {base::AddrFrom16(record.address), wgtypes::CIDRMask(record.cidr, 128)};
  }
  return {};
}

base::Result<wgtypes::Device> DecodeDevice(std::string_view name,
                                           std::span<const std::uint8_t> buffer) {
  ioctl::ConfigReader reader(buffer);
  CV_ASSIGN_OR_RETURN(const ioctl::Interface interface, reader.ReadInterface());
  wgtypes::Device device{.name = std::string(name), .type = wgtypes::DeviceType::kWindowsKernel};
  if (interface.flags & ioctl::kInterfaceHasPrivateKey) {
    device.private_key = KeyOf(interface.private_key);
  }
  if (interface.flags & ioctl::kInterfaceHasPublicKey) {
    device.public_key = KeyOf(interface.public_key);
  }
  if (interface.flags & ioctl::kInterfaceHasListenPort) device.listen_port = interface.listen_port;
  for (std::uint32_t i = 0; i < interface.peer_count; ++i) {
    CV_ASSIGN_OR_RETURN(const ioctl::Peer record, i == 0 ? reader.FirstPeer() : reader.NextPeer());
    wgtypes::Peer peer;
    if (record.flags & ioctl::kPeerHasPublicKey) peer.public_key = KeyOf(record.public_key);
    if (record.flags & ioctl::kPeerHasPresharedKey)
      peer.preshared_key = KeyOf(record.preshared_key);
    if (record.flags & ioctl::kPeerHasPersistentKeepalive) {
      peer.persistent_keepalive_interval = std::chrono::seconds(record.persistent_keepalive);
    }
    if (record.flags & ioctl::kPeerHasProtocolVersion) {
      peer.protocol_version = static_cast<int>(record.protocol_version);
    }
    if (record.flags & ioctl::kPeerHasEndpoint && record.endpoint.IP().IsValid()) {
      peer.endpoint = base::AddrPort(record.endpoint.IP(), record.endpoint.Port());
    }
    peer.transmit_bytes = static_cast<std::int64_t>(record.tx_bytes);
    peer.receive_bytes = static_cast<std::int64_t>(record.rx_bytes);
    if (record.last_handshake != 0) peer.last_handshake_time = FromFileTime(record.last_handshake);
    for (std::uint32_t j = 0; j < record.allowed_ips_count; ++j) {
      CV_ASSIGN_OR_RETURN(const ioctl::AllowedIP allowed,
                          j == 0 ? reader.FirstAllowedIP() : reader.NextAllowedIP());
      peer.allowed_ips.push_back(NetOf(allowed));
    }
    device.peers.push_back(std::move(peer));
  }
  return device;
}

base::Result<ioctl::AllowedIP> AllowedIPOf(const wgtypes::IPNet& net) {
  const std::optional<int> ones = net.Ones();
  // A prefix length of 0 would route everything to the peer.
  if (!ones) {
    return base::Errorf("wgwindows: allowed address {} has a mask that is not a prefix",
                        net.String());
  }
  ioctl::AllowedIP record{.cidr = static_cast<std::uint8_t>(*ones)};
  if (net.ip.Is4() || net.ip.Is4In6()) {
    record.address_family = ioctl::kAFInet;
    const auto v4 = net.ip.Unmap().As4();
    std::copy(v4.begin(), v4.end(), record.address.begin());
  } else {
    record.address_family = ioctl::kAFInet6;
    record.address = net.ip.As16();
  }
  return record;
}

base::Result<std::vector<std::uint8_t>> EncodeConfig(const wgtypes::Config& config) {
  std::size_t allowed_ips = 0;
  for (const wgtypes::PeerConfig& peer : config.peers) allowed_ips += peer.allowed_ips.size();
  ioctl::ConfigBuilder builder;
  builder.Preallocate(ioctl::kInterfaceSize + ioctl::kPeerSize * config.peers.size() +
                      ioctl::kAllowedIPSize * allowed_ips);

  ioctl::Interface interface { .peer_count = static_cast<std::uint32_t>(config.peers.size()) };
  if (config.replace_peers) interface.flags |= ioctl::kInterfaceReplacePeers;
  if (config.private_key) {
    interface.flags |= ioctl::kInterfaceHasPrivateKey;
    interface.private_key = BytesOf(*config.private_key);
  }
  if (config.listen_port) {
    interface.flags |= ioctl::kInterfaceHasListenPort;
    interface.listen_port = static_cast<std::uint16_t>(*config.listen_port);
  }
  builder.AppendInterface(interface);
  sodium_memzero(interface.private_key.data(), interface.private_key.size());

  for (const wgtypes::PeerConfig& peer : config.peers) {
    ioctl::Peer record{.flags = ioctl::kPeerHasPublicKey,
                       .public_key = BytesOf(peer.public_key),
                       .allowed_ips_count = static_cast<std::uint32_t>(peer.allowed_ips.size())};
    if (peer.replace_allowed_ips) record.flags |= ioctl::kPeerReplaceAllowedIPs;
    if (peer.update_only) record.flags |= ioctl::kPeerUpdateOnly;
    if (peer.remove) record.flags |= ioctl::kPeerRemove;
    if (peer.preshared_key) {
      record.flags |= ioctl::kPeerHasPresharedKey;
      record.preshared_key = BytesOf(*peer.preshared_key);
    }
    if (peer.endpoint) {
      record.flags |= ioctl::kPeerHasEndpoint;
      if (base::Error err = record.endpoint.SetIP(peer.endpoint->Addr(), peer.endpoint->Port())) {
        return base::Errorf("wgwindows: endpoint {} of peer {}: {}", peer.endpoint->String(),
                            peer.public_key.String(), err);
      }
    }
    if (peer.persistent_keepalive_interval) {
      record.flags |= ioctl::kPeerHasPersistentKeepalive;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(*peer.persistent_keepalive_interval);
      record.persistent_keepalive = static_cast<std::uint16_t>(seconds.count());
    }
    builder.AppendPeer(record);
    sodium_memzero(record.preshared_key.data(), record.preshared_key.size());
    for (const wgtypes::IPNet& net : peer.allowed_ips) {
      CV_ASSIGN_OR_RETURN(const ioctl::AllowedIP allowed, AllowedIPOf(net));
      builder.AppendAllowedIP(allowed);
    }
  }
  const auto bytes = builder.Interface();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

base::Error Client::RefreshCache() {
  CV_ASSIGN_OR_RETURN(auto adapters, driver_->ListAdapters());
  cached_interfaces_ =
      std::map<std::string, std::string, std::less<>>(adapters.begin(), adapters.end());
  return {};
}

base::Result<std::unique_ptr<DriverHandle>> Client::InterfaceHandle(std::string_view name) {
  auto it = cached_interfaces_.find(name);
  if (it != cached_interfaces_.end()) {
    auto handle = driver_->Open(it->second);
    if (handle.ok() || handle.error().Is(ErrFileNotFound)) return handle;
    // The cached path failed otherwise: try once more with what a refresh finds.
  }
  CV_RETURN_IF_ERROR(RefreshCache());
  it = cached_interfaces_.find(name);
  if (it == cached_interfaces_.end()) return wginternal::ErrNotExist;
  return driver_->Open(it->second);
}

base::Result<std::vector<wgtypes::Device>> Client::Devices() {
  CV_RETURN_IF_ERROR(RefreshCache());
  std::vector<std::string> names;
  for (const auto& [name, path] : cached_interfaces_) names.push_back(name);
  std::vector<wgtypes::Device> devices;
  for (const std::string& name : names) {
    CV_ASSIGN_OR_RETURN(wgtypes::Device device, Device(name));
    devices.push_back(std::move(device));
  }
  return devices;
}

base::Result<wgtypes::Device> Client::Device(std::string_view name) {
  CV_ASSIGN_OR_RETURN(const std::unique_ptr<DriverHandle> handle, InterfaceHandle(name));
  std::vector<std::uint8_t> buffer(last_len_guess_ == 0 ? kInitialLenGuess : last_len_guess_);
  std::size_t length = 0;
  for (;;) {
    auto got = handle->Get(buffer);
    if (got.ok()) {
      length = *got;
      break;
    }
    const auto* more = got.error().As<MoreDataError>();
    // A size that does not grow would ask again for ever.
    if (!more || more->needed() <= buffer.size()) return got.error();
    buffer.assign(more->needed(), 0);
  }
  last_len_guess_ = static_cast<std::uint32_t>(buffer.size());
  auto device = DecodeDevice(name, std::span(buffer).first(std::min(length, buffer.size())));
  sodium_memzero(buffer.data(), buffer.size());
  return device;
}

base::Error Client::ConfigureDevice(std::string_view name, const wgtypes::Config& config) {
  CV_ASSIGN_OR_RETURN(const std::unique_ptr<DriverHandle> handle, InterfaceHandle(name));
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> buffer, EncodeConfig(config));
  base::Error err = handle->Set(buffer);
  sodium_memzero(buffer.data(), buffer.size());
  return err;
}

std::unique_ptr<Client> New() { return std::make_unique<Client>(NewSystemDriver()); }

}  // namespace cv::wireguard::wgwindows
