// Two WireGuard engines in two namespaces ("A" with tunnel address 10.77.0.1, "B" with
// 10.77.0.2), each over the packet-processing tunnel device with a packet processor that the test
// gives, joined by a veth pair (192.168.77.0/24), and the socket helpers of their lab tests.
// Header-only so that it stays out of the library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "logging/logger.h"
#include "pkg/platform/platfw/tcp_testing.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/plattun/manager.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "pkg/platform/plattun/participants.h"
#include "tests/lab/netns.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/device/device.h"

namespace cv::platfw::testing {

inline constexpr int kTunnelMTU = 1280;
inline constexpr char kTunnel[] = "cvtun0";
inline constexpr std::uint16_t kListenPort = 51820;

inline sockaddr_in SocketAddress(std::string_view address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &sa.sin_addr);
  return sa;
}

inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1;
}

struct LabSide {
  std::string name;
  std::string tunnel_address;
  std::string underlay_address;
  std::unique_ptr<lab::Netns> ns;
  wireguard::device::NoisePrivateKey key;
  std::unique_ptr<wireguard::device::Device> engine;
};

class TunnelPairTest : public ::testing::Test {
 protected:
  // The namespaces, keys and the veth pair; skips the test when lab tests cannot run here. The
  // caller goes on unless IsSkipped() or HasFailure().
  void MakePair() {
    if (const std::string reason = lab::LabUnavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    a_ = {"fwa", "10.77.0.1", "192.168.77.1", {}, {}, {}};
    b_ = {"fwb", "10.77.0.2", "192.168.77.2", {}, {}, {}};
    for (LabSide* side : {&a_, &b_}) {
      auto ns = lab::Netns::Create(side->name);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      side->ns = std::move(*ns);
      auto key = wireguard::device::NewPrivateKey();
      ASSERT_TRUE(key.ok());
      side->key = *key;
    }
    ASSERT_FALSE(a_.ns->AddVeth("wan0", *b_.ns, "wan0"));
  }

  void TearDown() override {
    for (LabSide* side : {&a_, &b_}) {
      if (side->engine) side->engine->Close();
      side->engine.reset();
    }
  }

  // The side's engine over a tunnel device with processor, configured with peer as its one peer,
  // and the tunnel up with its address and a route to the peer's.
  void StartSide(LabSide& self, const LabSide& peer,
                 std::shared_ptr<plattun::Processor> processor) {
    ASSERT_FALSE(self.ns->Ip("addr add " + self.underlay_address + "/24 dev wan0").error());
    // Without IPv6 the new tunnel sends no router solicitations, so the counters show only
    // what the tests send.
    for (const char* sysctl :
         {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) {
      ASSERT_TRUE(self.ns->Exec({"sysctl", "-q", "-w", sysctl}).ok());
    }
    base::Error failure;
    ASSERT_FALSE(self.ns->Run([&] {
      auto tun = plattun::NewNativeTunnelDevice(kTunnel, kTunnelMTU, logging::NoLogger());
      if (!tun.ok()) {
        failure = tun.error();
        return;
      }
      auto wrapped = plattun::WrapTunnelDeviceWithLocalPacketEndpoints(*tun, {processor}, {});
      if (!wrapped.ok()) {
        failure = wrapped.error();
        return;
      }
      self.engine = wireguard::device::NewDevice(*wrapped, wireguard::conn::NewUDPBind(),
                                                 wireguard::device::NewLogger(0, ""));
      failure = self.engine->IpcSet(fmt::format(
          "private_key={}\nlisten_port={}\npublic_key={}\nendpoint={}:{}\nallowed_ip={}/32\n",
          base::HexLower(self.key), kListenPort, base::HexLower(peer.key.PublicKey()),
          peer.underlay_address, kListenPort, peer.tunnel_address));
      if (!failure) failure = self.engine->Up();
    }));
    ASSERT_FALSE(failure) << failure.Message();
    // The kernel would advertise the MSS of the tunnel's MTU itself; advmss makes it offer 1460
    // so that the clamp has something to do.
    ASSERT_FALSE(self.ns->IpBatch({
        fmt::format("addr add {}/32 dev {}", self.tunnel_address, kTunnel),
        fmt::format("link set {} up", kTunnel),
        fmt::format("route add {}/32 dev {} advmss 1460", peer.tunnel_address, kTunnel),
    }));
  }

  // A packet socket on the side's tunnel: IP packets in both directions.
  static base::UniqueFd Capture(const LabSide& side) {
    base::UniqueFd fd;
    EXPECT_FALSE(side.ns->Run([&] {
      fd = base::UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(::if_nametoindex(kTunnel));
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sll), sizeof(sll)), 0);
    }));
    return fd;
  }

  // A TCP socket listening on the side's tunnel address.
  static base::UniqueFd Listen(const LabSide& side, std::uint16_t port) {
    base::UniqueFd fd;
    EXPECT_FALSE(side.ns->Run(
        [&] { fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in sa = SocketAddress(side.tunnel_address, port);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  }

  // A TCP connection from a namespace to address; none when it is not established within the
  // timeout.
  static std::optional<base::UniqueFd> Connect(const lab::Netns& from, const std::string& address,
                                               std::uint16_t port,
                                               std::chrono::milliseconds timeout) {
    base::UniqueFd fd;
    EXPECT_FALSE(from.Run([&] {
      fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }));
    const sockaddr_in sa = SocketAddress(address, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 &&
        errno != EINPROGRESS) {
      return std::nullopt;
    }
    pollfd pfd{fd.get(), POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::nullopt;
    return fd;
  }
  static std::optional<base::UniqueFd> Connect(const LabSide& from, const LabSide& to,
                                               std::uint16_t port,
                                               std::chrono::milliseconds timeout) {
    return Connect(*from.ns, to.tunnel_address, port, timeout);
  }

  LabSide a_;
  LabSide b_;
};

struct SYNSeen {
  std::optional<std::uint16_t> mss;
  bool checksum_valid = false;
};

// The next TCP SYN to port that a packet socket sees.
inline std::optional<SYNSeen> NextSYN(const base::UniqueFd& capture, std::uint16_t port) {
  std::uint8_t buffer[2048];
  while (WaitReadable(capture.get(), std::chrono::seconds(1))) {
    const ssize_t n = ::recv(capture.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    const auto packet = platpacket::ParsePacket({buffer, static_cast<std::size_t>(n)});
    if (packet.ok() && packet->protocol == platpacket::kProtocolTCP && packet->dst_port == port &&
        packet->tcp_flags == platpacket::kTCPFlagSYN) {
      return SYNSeen{MSSOption(*packet), TCPChecksumValid(*packet)};
    }
  }
  return std::nullopt;
}

}  // namespace cv::platfw::testing
