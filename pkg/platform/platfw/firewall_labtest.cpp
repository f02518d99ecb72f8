// Two WireGuard engines in two namespaces, each over the packet-processing tunnel device with a
// firewall engine as its processor, joined by a veth pair. The rules allow ICMP both ways and
// TCP 443 from A to B, nothing else.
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

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"
#include "pkg/platform/platfw/tcp_testing.h"
#include "pkg/platform/plattun/manager.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "tests/lab/netns.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/device/device.h"

namespace cv::platfw {
namespace {

using namespace std::chrono_literals;
using testing::AnyPort;
using testing::MakeRule;
using testing::MSSOption;
using testing::TCPChecksumValid;
using testing::ToPort;

constexpr int kTunnelMTU = 1280;
constexpr char kTunnel[] = "cvtun0";
constexpr std::uint16_t kListenPort = 51820;

sockaddr_in SocketAddress(std::string_view address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &sa.sin_addr);
  return sa;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1;
}

struct Side {
  std::string name;
  std::string tunnel_address;
  std::string underlay_address;
  std::unique_ptr<lab::Netns> ns;
  wireguard::device::NoisePrivateKey key;
  std::shared_ptr<Engine> firewall;
  std::unique_ptr<wireguard::device::Device> engine;
};

const std::vector<Rule>& WithHTTPS() {
  static const std::vector<Rule> rules = {
      MakeRule("10.77.0.1/32", "10.77.0.2/32", AnyPort(1)),
      MakeRule("10.77.0.2/32", "10.77.0.1/32", AnyPort(1)),
      MakeRule("10.77.0.1/32", "10.77.0.2/32", ToPort(6, 443)),
  };
  return rules;
}

std::vector<Rule> WithoutHTTPS() { return {WithHTTPS()[0], WithHTTPS()[1]}; }

class FirewallLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = lab::LabUnavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    Name(a_, "fwa", "10.77.0.1", "192.168.77.1");
    Name(b_, "fwb", "10.77.0.2", "192.168.77.2");
    for (Side* side : {&a_, &b_}) {
      auto ns = lab::Netns::Create(side->name);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      side->ns = std::move(*ns);
      auto key = wireguard::device::NewPrivateKey();
      ASSERT_TRUE(key.ok());
      side->key = *key;
    }
    ASSERT_FALSE(a_.ns->AddVeth("wan0", *b_.ns, "wan0"));
    ASSERT_NO_FATAL_FAILURE(StartSide(a_, b_));
    ASSERT_NO_FATAL_FAILURE(StartSide(b_, a_));
  }

  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->engine) side->engine->Close();
      side->engine.reset();
    }
  }

  static void Name(Side& side, std::string name, std::string tunnel, std::string underlay) {
    side.name = std::move(name);
    side.tunnel_address = std::move(tunnel);
    side.underlay_address = std::move(underlay);
  }

  void StartSide(Side& self, const Side& peer) {
    ASSERT_FALSE(self.ns->Ip("addr add " + self.underlay_address + "/24 dev wan0").error());
    // Without IPv6 the new tunnel sends no router solicitations, so the counters show only
    // what the tests send.
    for (const char* sysctl :
         {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) {
      ASSERT_TRUE(self.ns->Exec({"sysctl", "-q", "-w", sysctl}).ok());
    }
    self.firewall = NewEngine({WithTunnelMTU(kTunnelMTU)});
    self.firewall->ReplaceRules(WithHTTPS());
    base::Error failure;
    ASSERT_FALSE(self.ns->Run([&] {
      auto tun = plattun::NewNativeTunnelDevice(kTunnel, kTunnelMTU, logging::NoLogger());
      if (!tun.ok()) {
        failure = tun.error();
        return;
      }
      auto wrapped = plattun::WrapTunnelDeviceWithLocalPacketEndpoints(*tun, {self.firewall}, {});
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
  base::UniqueFd Capture(const Side& side) {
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
  base::UniqueFd Listen(const Side& side, std::uint16_t port) {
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

  // A TCP connection from one side to the other's tunnel address; none when it is not
  // established within the timeout.
  std::optional<base::UniqueFd> Connect(const Side& from, const Side& to, std::uint16_t port,
                                        std::chrono::milliseconds timeout) {
    base::UniqueFd fd;
    EXPECT_FALSE(from.ns->Run([&] {
      fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    }));
    const sockaddr_in sa = SocketAddress(to.tunnel_address, port);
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

  Side a_;
  Side b_;
};

struct SYNSeen {
  std::optional<std::uint16_t> mss;
  bool checksum_valid = false;
};

// The next TCP SYN to port that a packet socket sees.
std::optional<SYNSeen> NextSYN(const base::UniqueFd& capture, std::uint16_t port) {
  std::uint8_t buffer[2048];
  while (WaitReadable(capture.get(), 1s)) {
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

TEST_F(FirewallLabTest, PingCrossesTheTunnelBothWays) {
  auto ping = a_.ns->Exec({"ping", "-c", "1", "-W", "3", b_.tunnel_address});
  EXPECT_TRUE(ping.ok()) << ping.error().Message();
  auto back = b_.ns->Exec({"ping", "-c", "1", "-W", "3", a_.tunnel_address});
  EXPECT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(a_.firewall->Counters().dropped_default_deny_packets, 0u);
  EXPECT_GE(a_.firewall->Counters().allowed_new_flow_packets, 1u);
}

TEST_F(FirewallLabTest, Port443ConnectsAndThePeerSeesTheClampedMSS) {
  const base::UniqueFd sent = Capture(a_);       // what A's kernel writes into its tunnel
  const base::UniqueFd delivered = Capture(b_);  // what B's tunnel hands to B's kernel
  const base::UniqueFd listener = Listen(b_, 443);
  std::optional<base::UniqueFd> client = Connect(a_, b_, 443, 5s);
  ASSERT_TRUE(client.has_value()) << "TCP 443 should pass";
  ASSERT_TRUE(WaitReadable(listener.get(), 2s));
  const base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  const std::optional<SYNSeen> before = NextSYN(sent, 443);
  ASSERT_TRUE(before.has_value()) << "no SYN left A's kernel";
  EXPECT_EQ(before->mss, 1460) << "the route's advmss";
  const std::optional<SYNSeen> after = NextSYN(delivered, 443);
  ASSERT_TRUE(after.has_value()) << "no SYN reached B's tunnel";
  EXPECT_EQ(after->mss, kTunnelMTU - 40);
  EXPECT_TRUE(after->checksum_valid);

  const char hello[] = "hello";
  ASSERT_EQ(::send(client->get(), hello, sizeof(hello), MSG_NOSIGNAL), ssize_t{sizeof(hello)});
  ASSERT_TRUE(WaitReadable(server.get(), 2s));
  char got[16] = {};
  EXPECT_EQ(::recv(server.get(), got, sizeof(got), 0), ssize_t{sizeof(hello)});
  EXPECT_STREQ(got, hello);
}

TEST_F(FirewallLabTest, Port80GetsNoAnswerAndCountsAsDefaultDeny) {
  const base::UniqueFd listener = Listen(b_, 80);
  const std::uint64_t denied_before = a_.firewall->Counters().dropped_default_deny_packets;
  EXPECT_FALSE(Connect(a_, b_, 80, 1500ms).has_value());
  EXPECT_FALSE(WaitReadable(listener.get(), 0ms)) << "B never saw the connection";
  EXPECT_GT(a_.firewall->Counters().dropped_default_deny_packets, denied_before)
      << "the SYN and its retransmissions";
  for (const FlowSnapshot& flow : a_.firewall->FlowSnapshots(base::Time::Now())) {
    EXPECT_NE(flow.dest_port, 80) << "a dropped SYN leaves no flow";
  }
}

TEST_F(FirewallLabTest, RemovingThe443RuleEndsTheEstablishedConnection) {
  const base::UniqueFd listener = Listen(b_, 443);
  std::optional<base::UniqueFd> client = Connect(a_, b_, 443, 5s);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(WaitReadable(listener.get(), 2s));
  const base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  for (Side* side : {&a_, &b_}) side->firewall->ReplaceRules(WithoutHTTPS());
  EXPECT_EQ(a_.firewall->Counters().policy_update_removed_flows, 1u);
  EXPECT_EQ(b_.firewall->Counters().policy_update_removed_flows, 1u);
  for (const FlowSnapshot& flow : a_.firewall->FlowSnapshots(base::Time::Now())) {
    EXPECT_NE(flow.kind, "tcp");
  }

  const std::uint64_t denied_before = a_.firewall->Counters().dropped_default_deny_packets;
  const char data[] = "after";
  ASSERT_EQ(::send(client->get(), data, sizeof(data), MSG_NOSIGNAL), ssize_t{sizeof(data)});
  EXPECT_FALSE(WaitReadable(server.get(), 700ms)) << "the connection's data no longer passes";
  EXPECT_GT(a_.firewall->Counters().dropped_default_deny_packets, denied_before);
  EXPECT_TRUE(a_.ns->Exec({"ping", "-c", "1", "-W", "3", b_.tunnel_address}).ok())
      << "ICMP is still allowed";
}

}  // namespace
}  // namespace cv::platfw
