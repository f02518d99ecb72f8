// The in-tunnel stack behind a real TUN device in a network namespace, fed through the
// packet-processing tunnel device. The kernel of the namespace plays the host (its packets
// reach the stack "outbound"); a reflector in place of the WireGuard engine writes what the
// device hands to the engine back as if it came from a peer ("inbound"), so the kernel can also
// play a peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/platform/plattun/manager.h"
#include "pkg/platform/plattun/packet_processing_device.h"
#include "tests/lab/netns.h"

namespace cv::platstack {
namespace {

using plattun::kDirectionInbound;
using plattun::kDirectionOutbound;

constexpr int kMTU = 1280;

// A kernel socket of the namespace, closed on scope exit.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  static sockaddr_in Address(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }

 private:
  int fd_;
};

std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

class StackLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    // lwIP's thread and the executor start here, outside the namespace, so that no thread of
    // the process stays in it after the test.
    ASSERT_TRUE(New(0).ok());
    base::Executor::Get();
    auto ns = lab::Netns::Create("platstack");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
  }

  void TearDown() override {
    if (device_) device_->Close().IgnoreError();
    if (reflector_.joinable()) reflector_.join();
    if (stack_) stack_->Close().IgnoreError();
  }

  // Inside the namespace: the tunnel adapter cvt0 with the host's address 100.64.0.1/24 and a
  // route to 100.100.0.53, the stack on 100.64.0.5/24 and 100.100.0.53/32, and the reflector.
  void StartTunnel(bool reflect) {
    base::Result<std::shared_ptr<Stack>> stack = New(kMTU);
    ASSERT_TRUE(stack.ok());
    stack_ = stack.value();
    ASSERT_FALSE(stack_->SetLocalPrefixes(
        {base::MustParsePrefix("100.64.0.5/24"), base::MustParsePrefix("100.100.0.53/32")}));
    auto native = plattun::NewNativeTunnelDevice("cvt0", kMTU, {});
    ASSERT_TRUE(native.ok()) << native.error().Message();
    auto device = plattun::WrapTunnelDeviceWithLocalPacketEndpoints(native.value(), {}, {stack_});
    ASSERT_TRUE(device.ok()) << device.error().Message();
    device_ = device.value();
    ASSERT_FALSE(ns_->IpBatch({"link set lo up", "addr add 100.64.0.1/24 dev cvt0",
                               "link set cvt0 up", "route add 100.100.0.53/32 dev cvt0"}));
    reflector_ = std::thread([this, reflect] { Reflect(reflect); });
  }

  // The engine's place: every packet read from the device goes back in as a peer's packet.
  void Reflect(bool reflect) {
    const std::size_t batch = static_cast<std::size_t>(std::max(1, device_->BatchSize()));
    std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(batch);
    for (;;) {
      plattun::BatchResult got = device_->Read(bufs, sizes, 0);
      std::vector<std::span<std::uint8_t>> packets;
      for (std::size_t i = 0; i < got.count; ++i) {
        std::span<std::uint8_t> packet = bufs[i].first(sizes[i]);
        base::Result<platpacket::Packet> parsed = platpacket::ParsePacket(packet);
        if (parsed.ok() && parsed->src == base::MustParseAddr("100.64.0.5") &&
            (parsed->tcp_flags & platpacket::kTCPFlagRST) != 0) {
          ++resets_from_stack_;
        }
        packets.push_back(packet);
      }
      if (reflect && !packets.empty()) (void)device_->Write(packets, 0);
      if (got.error) return;
    }
  }

  std::unique_ptr<lab::Netns> ns_;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<plattun::TunnelDevice> device_;
  std::thread reflector_;
  std::atomic<int> resets_from_stack_{0};
};

TEST_F(StackLabTest, KernelClientTransfersTenMegabytesToAnInboundOnlyListener) {
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  const std::vector<std::uint8_t> upload = Pattern(kSize, 1);
  const std::vector<std::uint8_t> download = Pattern(kSize, 2);
  base::Error ran = ns_->Run([&] {
    StartTunnel(/*reflect=*/true);
    auto listener =
        stack_->ListenTCP({}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound});
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    auto served = std::async(std::launch::async, [&]() -> std::string {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
      auto conn = listener.value()->Accept(ctx);
      if (!conn.ok()) return "accept: " + conn.error().Message();
      std::vector<std::uint8_t> received;
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        base::Result<std::size_t> n = conn.value()->Read(ctx, buf);
        if (!n.ok()) {
          if (base::Is(n.error(), ErrEOF)) break;
          return "read: " + n.error().Message();
        }
        received.insert(received.end(), buf.begin(), buf.begin() + n.value());
      }
      if (received != upload) return "upload corrupted";
      base::Result<std::size_t> written = conn.value()->Write(ctx, download);
      if (!written.ok()) return "write: " + written.error().Message();
      return conn.value()->Close().Message();
    });

    Socket client(SOCK_STREAM);
    const sockaddr_in server = Socket::Address("100.64.0.5", 21820);
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0)
        << std::strerror(errno);
    for (std::size_t sent = 0; sent < upload.size();) {
      const ssize_t n = ::send(client.fd(), upload.data() + sent, upload.size() - sent, 0);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    std::vector<std::uint8_t> received(download.size() + 1);
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::recv(client.fd(), received.data() + got, received.size() - got, 0);
      ASSERT_GE(n, 0) << std::strerror(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    received.resize(got);
    EXPECT_EQ(served.get(), "");
    EXPECT_TRUE(received == download) << "downloaded " << got << " bytes";
    EXPECT_EQ(resets_from_stack_.load(), 0);
  });
  ASSERT_FALSE(ran) << ran.Message();
}

TEST_F(StackLabTest, HostQueryToTheDNSAddressIsAnsweredStraightToTheHost) {
  base::Error ran = ns_->Run([&] {
    // Nothing read by the engine comes back: an answer reaches the host only when the stack
    // wrote it to the adapter itself, as its flow's direction "inbound" says.
    StartTunnel(/*reflect=*/false);
    auto dns =
        stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionOutbound});
    ASSERT_TRUE(dns.ok()) << dns.error().Message();
    auto answered = std::async(std::launch::async, [&]() -> std::string {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
      std::array<std::uint8_t, 512> buf{};
      base::Result<Datagram> query = dns.value()->ReadFrom(ctx, buf);
      if (!query.ok()) return query.error().Message();
      const std::string text(buf.begin(), buf.begin() + query->size);
      const std::string answer = "answer to " + text;
      base::Result<std::size_t> sent = dns.value()->WriteTo(
          ctx, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
          query->from);
      return sent.ok() ? "" : sent.error().Message();
    });

    Socket client(SOCK_DGRAM);
    const sockaddr_in server = Socket::Address("100.100.0.53", 53);
    const std::string query = "example.test";
    ASSERT_EQ(::sendto(client.fd(), query.data(), query.size(), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof(server)),
              static_cast<ssize_t>(query.size()));
    std::array<char, 512> buf{};
    const ssize_t n = ::recv(client.fd(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(n)), "answer to example.test");
    EXPECT_EQ(answered.get(), "");
  });
  ASSERT_FALSE(ran) << ran.Message();
}

TEST_F(StackLabTest, SynToAPortWithoutListenerGetsNoReset) {
  base::Error ran = ns_->Run([&] {
    StartTunnel(/*reflect=*/true);
    auto listener =
        stack_->ListenTCP({}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound});
    ASSERT_TRUE(listener.ok());
    Socket client(SOCK_STREAM);
    ASSERT_EQ(::fcntl(client.fd(), F_SETFL, O_NONBLOCK), 0);
    const sockaddr_in server = Socket::Address("100.64.0.5", 81);
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)),
              -1);
    ASSERT_EQ(errno, EINPROGRESS);
    // A reset would end the connect within a round trip; it stays pending instead.
    pollfd waiting{client.fd(), POLLOUT, 0};
    EXPECT_EQ(::poll(&waiting, 1, 300), 0);
    int error = 0;
    socklen_t length = sizeof(error);
    ASSERT_EQ(::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(resets_from_stack_.load(), 0);
  });
  ASSERT_FALSE(ran) << ran.Message();
}

}  // namespace
}  // namespace cv::platstack
