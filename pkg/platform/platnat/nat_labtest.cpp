// The translator between two kernels: the host namespace's TUN device feeds it outbound
// packets, whose translations are written into the far namespace's TUN device, and the far
// side's answers come back the same way. Kernel sockets on both sides take every rewritten
// packet only when its checksums are right.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "pkg/platform/platnat/nat_packets_testing.h"
#include "pkg/platform/platnat/translator.h"
#include "tests/lab/netns.h"

namespace cv::platnat {
namespace {

using testing::Bytes;

constexpr const char* kHostAddress = "10.9.0.1";
constexpr const char* kFarAddress = "10.9.0.77";
constexpr const char* kTranslatedAddress = "100.64.0.9";

sockaddr_in SocketAddress(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

// A socket made inside the namespace, with receive and send timeouts so that a lost packet
// fails the test instead of hanging it.
base::UniqueFd SocketIn(const lab::Netns& ns, int type, int protocol = 0) {
  int fd = -1;
  EXPECT_FALSE(ns.Run([&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, protocol); }));
  EXPECT_GE(fd, 0) << std::strerror(errno);
  const timeval timeout{.tv_sec = 3, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return base::UniqueFd(fd);
}

void Bind(const base::UniqueFd& fd, const char* address, std::uint16_t port) {
  const sockaddr_in local = SocketAddress(address, port);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0)
      << std::strerror(errno);
}

// A packet the device does not take is lost, as on a real link; the test then times out.
void WritePacket(const base::UniqueFd& tun, const Bytes& packet) {
  [[maybe_unused]] const ssize_t written = write(tun.get(), packet.data(), packet.size());
}

base::UniqueFd OpenTun(const lab::Netns& ns) {
  int fd = -1;
  EXPECT_FALSE(ns.Run([&] {
    fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "tun0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
      close(fd);
      fd = -1;
    }
  }));
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return base::UniqueFd(fd);
}

class NATLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto host = lab::Netns::Create("nathost");
    auto far = lab::Netns::Create("natfar");
    ASSERT_TRUE(host.ok()) << host.error().Message();
    ASSERT_TRUE(far.ok()) << far.error().Message();
    host_ = std::move(*host);
    far_ = std::move(*far);
    host_tun_ = OpenTun(*host_);
    far_tun_ = OpenTun(*far_);
    ASSERT_GE(host_tun_.get(), 0);
    ASSERT_GE(far_tun_.get(), 0);
    base::Error err =
        host_->IpBatch({"link set lo up", "addr add 10.9.0.1/24 dev tun0", "link set tun0 up"});
    ASSERT_FALSE(err) << err.Message();
    err = far_->IpBatch({"link set lo up", "addr add 10.9.0.77/32 dev tun0", "link set tun0 up",
                         "route add 100.64.0.0/10 dev tun0"});
    ASSERT_FALSE(err) << err.Message();
    // Ping sockets for root.
    ASSERT_TRUE(host_->Exec({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}).ok());

    tracker_ = platct::NewTracker({});
    base::Result<std::shared_ptr<Translator>> translator = NewTranslator(
        tracker_, {{base::MustParsePrefix("10.9.0.0/24"), base::MustParsePrefix("10.9.0.77/32"),
                    base::MustParseAddr(kTranslatedAddress)}});
    ASSERT_TRUE(translator.ok()) << translator.error().Message();
    translator_ = *translator;
    pump_ = std::thread([this] { Pump(); });
  }

  void TearDown() override {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    host_tun_ = base::UniqueFd();
    far_tun_ = base::UniqueFd();
  }

  // What the firewall would do between the host's adapter and the peers.
  void Pump() {
    std::vector<std::uint8_t> buffer(65536);
    pollfd fds[2] = {{host_tun_.get(), POLLIN, 0}, {far_tun_.get(), POLLIN, 0}};
    while (!stop_.load()) {
      if (poll(fds, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if ((fds[side].revents & POLLIN) == 0) continue;
        const ssize_t n = read(fds[side].fd, buffer.data(), buffer.size());
        if (n <= 0 || (buffer[0] >> 4) != 4) continue;
        Bytes packet(buffer.begin(), buffer.begin() + n);
        const base::Time now = base::Time::Now();
        if (side == 0) {
          if (testing::SendOutbound(*tracker_, *translator_, packet, now).error) continue;
          WritePacket(far_tun_, packet);
        } else {
          if (testing::ReceiveInbound(*tracker_, *translator_, packet, now).result ==
              ReverseRejected) {
            continue;
          }
          WritePacket(host_tun_, packet);
        }
      }
    }
  }

  std::unique_ptr<lab::Netns> host_;
  std::unique_ptr<lab::Netns> far_;
  base::UniqueFd host_tun_;
  base::UniqueFd far_tun_;
  std::shared_ptr<platct::Tracker> tracker_;
  std::shared_ptr<Translator> translator_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

TEST_F(NATLabTest, UDPDatagramsCrossTheNATBothWays) {
  const base::UniqueFd host = SocketIn(*host_, SOCK_DGRAM);
  const base::UniqueFd far = SocketIn(*far_, SOCK_DGRAM);
  Bind(host, kHostAddress, 40000);
  Bind(far, kFarAddress, 7000);

  const std::string request = "request over the NAT";
  const sockaddr_in far_address = SocketAddress(kFarAddress, 7000);
  ASSERT_EQ(sendto(host.get(), request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&far_address), sizeof(far_address)),
            static_cast<ssize_t>(request.size()));
  char received[256] = {};
  sockaddr_in from{};
  socklen_t from_length = sizeof(from);
  ssize_t n = recvfrom(far.get(), received, sizeof(received), 0, reinterpret_cast<sockaddr*>(&from),
                       &from_length);
  ASSERT_EQ(n, static_cast<ssize_t>(request.size())) << std::strerror(errno);
  EXPECT_EQ(std::string(received, n), request);
  EXPECT_EQ(AddressText(from), kTranslatedAddress);
  EXPECT_TRUE(IsReservedPort(ntohs(from.sin_port))) << ntohs(from.sin_port);

  const std::string answer = "answer back";
  ASSERT_EQ(sendto(far.get(), answer.data(), answer.size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof(from)),
            static_cast<ssize_t>(answer.size()));
  from_length = sizeof(from);
  n = recvfrom(host.get(), received, sizeof(received), 0, reinterpret_cast<sockaddr*>(&from),
               &from_length);
  ASSERT_EQ(n, static_cast<ssize_t>(answer.size())) << std::strerror(errno);
  EXPECT_EQ(std::string(received, n), answer);
  EXPECT_EQ(AddressText(from), kFarAddress);
  EXPECT_EQ(ntohs(from.sin_port), 7000);
  EXPECT_EQ(translator_->Counters().translated_reverse_packets, 1u);
}

TEST_F(NATLabTest, TCPConnectionCarriesDataThroughTheNAT) {
  const base::UniqueFd listener = SocketIn(*far_, SOCK_STREAM);
  Bind(listener, kFarAddress, 7001);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  const base::UniqueFd client = SocketIn(*host_, SOCK_STREAM);
  const sockaddr_in far_address = SocketAddress(kFarAddress, 7001);
  ASSERT_EQ(
      connect(client.get(), reinterpret_cast<const sockaddr*>(&far_address), sizeof(far_address)),
      0)
      << std::strerror(errno);
  sockaddr_in peer{};
  socklen_t peer_length = sizeof(peer);
  const base::UniqueFd server(
      accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length));
  ASSERT_GE(server.get(), 0) << std::strerror(errno);
  EXPECT_EQ(AddressText(peer), kTranslatedAddress);
  EXPECT_TRUE(IsReservedPort(ntohs(peer.sin_port)));

  const auto transfer = [](const base::UniqueFd& from, const base::UniqueFd& to, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::size_t sent = 0;
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> chunk(16384);
    while (got.size() < size) {
      if (sent < size) {
        const ssize_t n = send(from.get(), data.data() + sent, size - sent, MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      const ssize_t n = recv(to.get(), chunk.data(), chunk.size(), sent < size ? MSG_DONTWAIT : 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got == data;
  };
  EXPECT_TRUE(transfer(client, server, 256 * 1024));
  EXPECT_TRUE(transfer(server, client, 256 * 1024));
}

TEST_F(NATLabTest, PingCrossesTheNAT) {
  const base::UniqueFd ping = SocketIn(*host_, SOCK_DGRAM, IPPROTO_ICMP);
  // Type 8, code 0, checksum and identifier filled in by the kernel, sequence 1.
  const std::uint8_t request[] = {8, 0, 0, 0, 0, 0, 0, 1, 'c', 'o', 'r', 'v', 'a'};
  const sockaddr_in far_address = SocketAddress(kFarAddress, 0);
  ASSERT_EQ(sendto(ping.get(), request, sizeof(request), 0,
                   reinterpret_cast<const sockaddr*>(&far_address), sizeof(far_address)),
            static_cast<ssize_t>(sizeof(request)))
      << std::strerror(errno);
  std::uint8_t reply[256] = {};
  const ssize_t n = recv(ping.get(), reply, sizeof(reply), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(request))) << std::strerror(errno);
  EXPECT_EQ(reply[0], 0);  // echo reply
  EXPECT_EQ(std::memcmp(reply + 8, request + 8, sizeof(request) - 8), 0);
  EXPECT_EQ(translator_->Counters().translated_reverse_packets, 1u);
}

TEST_F(NATLabTest, PortUnreachableFromTheFarSideReachesTheSender) {
  const base::UniqueFd host = SocketIn(*host_, SOCK_DGRAM);
  Bind(host, kHostAddress, 40001);
  const sockaddr_in closed_port = SocketAddress(kFarAddress, 7002);
  ASSERT_EQ(
      connect(host.get(), reinterpret_cast<const sockaddr*>(&closed_port), sizeof(closed_port)), 0);
  ASSERT_EQ(send(host.get(), "x", 1, 0), 1);
  char buffer[16];
  EXPECT_EQ(recv(host.get(), buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
  EXPECT_EQ(translator_->Counters().translated_related_icmp_errors, 1u);
}

}  // namespace
}  // namespace cv::platnat
