// For this package's tests: received datagrams that count their releases, an open transport over
// the data path's fakes, and an Interface without adapter or engine whose UAPI transactions a test
// records and can make fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/datapath/datapath_fakes_testing.h"
#include "pkg/runtime/component/wireguard/interface.h"
#include "pkg/transport/borrowed_packet.h"
#include "wireguard/control/wgtypes/wgtypes.h"

namespace cv::component::wireguard::testing {

// The key of 32 bytes b.
inline cryptography::Key KeyOf(std::uint8_t b) {
  cryptography::KeyBytes bytes{};
  bytes.fill(b);
  return cryptography::Key(bytes);
}

// Datagrams of 4 bytes in buffers of room bytes each; Released counts the releases.
class Packets {
 public:
  explicit Packets(std::size_t n, std::size_t room = 4) : packets_(n) {
    for (std::size_t i = 0; i < n; ++i) {
      packets_[i].owner = this;
      packets_[i].room = room;
    }
  }
  std::vector<transport::RoutedPacket> Routed() { return Routed(0, packets_.size()); }
  // Packets first..first+count-1 only.
  std::vector<transport::RoutedPacket> Routed(std::size_t first, std::size_t count) {
    std::vector<transport::RoutedPacket> routed;
    for (std::size_t i = first; i < first + count; ++i) {
      routed.push_back({transport::BorrowedPacket(&packets_[i]), nullptr});
    }
    return routed;
  }
  std::size_t size() const { return packets_.size(); }
  int Released() const { return released_.load(); }

 private:
  struct Lent final : transport::LentPacket {
    std::span<std::uint8_t> Bytes() override { return bytes; }
    std::size_t Capacity() const override { return room; }
    void Release() override { ++owner->released_; }
    std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    std::size_t room = 4;
    Packets* owner = nullptr;
  };
  std::vector<Lent> packets_;
  std::atomic<int> released_{0};
};

// An open transport over the data path's fakes.
inline std::shared_ptr<datapath::Transport> OpenFakeTransport(datapath::testing::FakePaths& paths) {
  std::shared_ptr<datapath::Transport> transport = paths.NewTransport(false);
  datapath::TransportListenConfig config;
  config.port = 51820;
  config.tunnel_mtu = 1280;
  EXPECT_FALSE(transport->Listen(std::move(config)));
  return transport;
}

// The UAPI transactions an Interface sent, with a failure to answer the next ones with.
struct EngineRecorder {
  std::mutex mu;
  std::vector<::cv::wireguard::wgtypes::Config> configs;
  std::vector<std::string> addresses;
  base::Error fail_peers;  // answers every transaction that adds or updates a peer
  std::optional<cryptography::Key> fail_key;  // limits fail_peers to this peer

  void FailKey(const cryptography::Key& key) {
    std::lock_guard lock(mu);
    fail_peers = base::Error::New("engine says no");
    fail_key = key;
  }
  ::cv::wireguard::wgtypes::Device device;

  InterfaceParts Parts(std::shared_ptr<datapath::Transport> transport) {
    InterfaceParts parts;
    parts.name = "corva-test";
    parts.port = 51820;
    parts.own_serial = "node-1";
    parts.transport = std::move(transport);
    parts.set_address = [this](const std::string&, const base::Prefix& prefix) {
      std::lock_guard lock(mu);
      addresses.push_back(prefix.String());
      return base::Error();
    };
    parts.configure_device = [this](const ::cv::wireguard::wgtypes::Config& config) {
      std::lock_guard lock(mu);
      configs.push_back(config);
      if (config.peers.empty() || config.peers.front().remove || !fail_peers) return base::Error();
      if (fail_key && !std::equal(fail_key->Bytes().begin(), fail_key->Bytes().end(),
                                  config.peers.front().public_key.bytes().begin())) {
        return base::Error();
      }
      return fail_peers;
      return base::Error();
    };
    parts.read_device = [this]() -> base::Result<::cv::wireguard::wgtypes::Device> {
      std::lock_guard lock(mu);
      return device;
    };
    return parts;
  }

  // The allowed networks of the last transaction for key.
  std::vector<std::string> LastAllowedIPs(const cryptography::Key& key) {
    std::lock_guard lock(mu);
    for (auto it = configs.rbegin(); it != configs.rend(); ++it) {
      for (const auto& peer : it->peers) {
        if (std::equal(key.Bytes().begin(), key.Bytes().end(), peer.public_key.bytes().begin()) &&
            !peer.remove) {
          std::vector<std::string> texts;
          for (const auto& net : peer.allowed_ips) texts.push_back(net.String());
          return texts;
        }
      }
    }
    return {};
  }
  // The keepalive of the last transaction for key, in seconds; -1 for none.
  std::int64_t LastKeepalive(const cryptography::Key& key) {
    std::lock_guard lock(mu);
    for (auto it = configs.rbegin(); it != configs.rend(); ++it) {
      for (const auto& peer : it->peers) {
        if (std::equal(key.Bytes().begin(), key.Bytes().end(), peer.public_key.bytes().begin()) &&
            peer.persistent_keepalive_interval) {
          return std::chrono::duration_cast<std::chrono::seconds>(
                     *peer.persistent_keepalive_interval)
              .count();
        }
      }
    }
    return -1;
  }
};

}  // namespace cv::component::wireguard::testing
