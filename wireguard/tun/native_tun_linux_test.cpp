// The TUN device on a real Linux TUN interface, inside a network namespace of its own so that no
// host interface is touched. Needs root and /dev/net/tun; skipped otherwise.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/lab/netns.h"
#include "wireguard/tun/native_tun.h"

namespace cv::wireguard::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kName[] = "cvtun0";
constexpr char kLocal[] = "10.9.0.1";  // the host's address on the interface
constexpr char kPeer[] = "10.9.0.2";   // behind the tunnel
constexpr std::size_t kOffset = 16;

std::uint32_t Addr(const char* text) {
  in_addr addr{};
  inet_pton(AF_INET, text, &addr);
  return addr.s_addr;
}

// An IPv4 UDP packet with a valid header checksum and no UDP checksum.
Bytes UDPPacket(const char* src, std::uint16_t src_port, const char* dst, std::uint16_t dst_port,
                const Bytes& payload) {
  Bytes packet(28 + payload.size());
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    packet[at] = static_cast<std::uint8_t>(v >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(v);
  };
  packet[0] = 0x45;
  put16(2, static_cast<std::uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  const std::uint32_t s = Addr(src);
  const std::uint32_t d = Addr(dst);
  std::memcpy(&packet[12], &s, 4);
  std::memcpy(&packet[16], &d, 4);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += packet[i] << 8 | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(10, static_cast<std::uint16_t>(~sum));
  put16(20, src_port);
  put16(22, dst_port);
  put16(24, static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  return packet;
}

// Closes the device after a few seconds unless cancelled, so a packet that never comes fails
// the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(NativeTun& tun)
      : thread_([this, &tun] {
          std::unique_lock lock(mu_);
          if (!cancelled_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; })) {
            (void)tun.Close();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cancelled_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cancelled_;
  bool done_ = false;
  std::thread thread_;
};

class NativeTunLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<std::unique_ptr<lab::Netns>> ns = lab::Netns::Create("tun");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(ns).value();
    base::Error created;
    ASSERT_FALSE(ns_->Run([&] {
      // No IPv6 chatter (router solicitations, MLD) on the new interface.
      std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
      auto tun = CreateTUNWithRequestedGUID(kName, std::nullopt, 1400);
      if (!tun.ok()) {
        created = tun.error();
        return;
      }
      tun_ = std::move(tun).value();
    }));
    ASSERT_FALSE(created) << created.Message();
    ASSERT_TRUE(ns_->Ip(fmt::format("addr add {}/24 dev {}", kLocal, kName)).ok());
    ASSERT_FALSE(ns_->Run([&] {
      socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = Addr(kLocal);
      socklen_t length = sizeof addr;
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port_ = ntohs(addr.sin_port);
      }
    }));
    ASSERT_NE(port_, 0) << "binding a socket to " << kLocal << " failed";
  }

  void TearDown() override {
    tun_.reset();
    if (socket_ >= 0) ::close(socket_);
    ns_.reset();
  }

  void SendToPeer(std::uint16_t peer_port, const Bytes& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Addr(kPeer);
    to.sin_port = htons(peer_port);
    ASSERT_EQ(::sendto(socket_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
  }

  // The next datagram on the socket, or none within two seconds.
  std::optional<Bytes> ReceiveOnSocket() {
    pollfd fd{socket_, POLLIN, 0};
    if (::poll(&fd, 1, 2000) != 1) return std::nullopt;
    Bytes data(2048);
    const ssize_t n = ::recv(socket_, data.data(), data.size(), 0);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
  }

  std::unique_ptr<lab::Netns> ns_;
  std::unique_ptr<NativeTun> tun_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

struct Batch {
  Batch(std::size_t count, std::size_t size) : storage(count, Bytes(size)), sizes(count) {
    for (Bytes& b : storage) bufs.emplace_back(b);
  }
  Bytes Packet(std::size_t i) const {
    return Bytes(storage[i].begin() + kOffset, storage[i].begin() + kOffset + sizes[i]);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
};

TEST_F(NativeTunLinuxTest, InterfaceIsUpWithItsMTUIndexAndRings) {
  base::Result<base::Json> links = ns_->IpJson(fmt::format("link show {}", kName));
  ASSERT_TRUE(links.ok()) << links.error().Message();
  const base::Json& link = links->at(0);
  EXPECT_EQ(link.at("mtu").get<int>(), 1400);
  EXPECT_EQ(link.at("ifindex").get<std::uint64_t>(), tun_->LUID());
  EXPECT_EQ(link.at("txqlen").get<std::uint32_t>(), kRingCapacity / 1400);
  const auto flags = link.at("flags").get<std::vector<std::string>>();
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
  EXPECT_EQ(tun_->Name().value(), kName);
  EXPECT_EQ(tun_->MTU().value(), 1400);
  EXPECT_EQ(tun_->BatchSize(), kNativeBatchSize);
  EXPECT_GT(tun_->RunningVersion().value(), 0u);
}

TEST_F(NativeTunLinuxTest, PacketsWrittenToTheTunnelReachASocket) {
  std::vector<Bytes> packets;
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Bytes packet(kOffset, 0);
    Bytes ip = UDPPacket(kPeer, 4000, kLocal, port_, Bytes{'p', i});
    packet.insert(packet.end(), ip.begin(), ip.end());
    packets.push_back(std::move(packet));
  }
  for (Bytes& packet : packets) bufs.emplace_back(packet);
  BatchResult wrote = tun_->Write(bufs, kOffset);
  ASSERT_FALSE(wrote.error) << wrote.error.Message();
  EXPECT_EQ(wrote.count, 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ReceiveOnSocket(), std::optional<Bytes>(Bytes{'p', i}));
  }
  EXPECT_EQ(tun_->Dropped(), 0u);
}

TEST_F(NativeTunLinuxTest, DatagramsSentIntoTheTunnelAreReadInBatches) {
  constexpr int kDatagrams = 5;
  for (std::uint8_t i = 0; i < kDatagrams; ++i)
    SendToPeer(static_cast<std::uint16_t>(5000 + i), {'d', i});
  Watchdog watchdog(*tun_);
  Batch batch(8, 2048);
  std::vector<Bytes> payloads;
  std::size_t largest_batch = 0;
  while (payloads.size() < kDatagrams) {
    BatchResult got = tun_->Read(batch.bufs, batch.sizes, kOffset);
    ASSERT_FALSE(got.error) << got.error.Message();
    largest_batch = std::max(largest_batch, got.count);
    for (std::size_t i = 0; i < got.count; ++i) {
      const Bytes packet = batch.Packet(i);
      ASSERT_GE(packet.size(), 28u);
      EXPECT_EQ(packet[0], 0x45);
      EXPECT_EQ(std::memcmp(&packet[16], "\x0a\x09\x00\x02", 4), 0);
      payloads.emplace_back(packet.begin() + 28, packet.end());
    }
  }
  for (std::uint8_t i = 0; i < kDatagrams; ++i) EXPECT_EQ(payloads[i], (Bytes{'d', i}));
  EXPECT_GT(largest_batch, 1u);
}

TEST_F(NativeTunLinuxTest, LongPacketIsCutToTheRoom) {
  SendToPeer(6000, Bytes(200, 'x'));
  Watchdog watchdog(*tun_);
  Batch batch(1, kOffset + 60);
  BatchResult got = tun_->Read(batch.bufs, batch.sizes, kOffset);
  ASSERT_FALSE(got.error) << got.error.Message();
  ASSERT_EQ(got.count, 1u);
  EXPECT_EQ(batch.sizes[0], 60u);
  const Bytes packet = batch.Packet(0);
  EXPECT_EQ(packet[0], 0x45);
  EXPECT_EQ(Bytes(packet.begin() + 28, packet.end()), Bytes(32, 'x'));
}

TEST_F(NativeTunLinuxTest, CloseUnblocksABlockedReaderAndRemovesTheInterface) {
  BatchResult got;
  std::thread reader([&] {
    Batch batch(4, 2048);
    got = tun_->Read(batch.bufs, batch.sizes, kOffset);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block in poll
  EXPECT_FALSE(tun_->Close());
  reader.join();
  EXPECT_EQ(got.count, 0u);
  EXPECT_TRUE(got.error.Is(ErrClosed)) << got.error.Message();
  EXPECT_EQ(tun_->LUID(), 0u);

  Bytes packet(kOffset + 28);
  std::vector<std::span<std::uint8_t>> bufs{packet, packet};
  BatchResult wrote = tun_->Write(bufs, kOffset);
  EXPECT_EQ(wrote.count, 0u);
  EXPECT_TRUE(wrote.error.Is(ErrClosed));
  EXPECT_EQ(tun_->Dropped(), 2u);

  unsigned index = 1;
  ASSERT_FALSE(ns_->Run([&] { index = if_nametoindex(kName); }));
  EXPECT_EQ(index, 0u);
}

TEST_F(NativeTunLinuxTest, ANameInUseIsRefused) {
  base::Result<std::unique_ptr<NativeTun>> second = base::Error::New("not run");
  ASSERT_FALSE(ns_->Run([&] { second = CreateTUNWithRequestedGUID(kName, std::nullopt, 0); }));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "Error creating interface: creating TUN interface \"cvtun0\": device or resource busy");
}

TEST(NativeTunLinuxNameTest, TooLongNameIsRefusedBeforeTouchingTheSystem) {
  base::Result<std::unique_ptr<NativeTun>> tun =
      CreateTUNWithRequestedGUID("a-much-too-long-name", std::nullopt, 0);
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(tun.error().Message(),
            "Error creating interface: interface name \"a-much-too-long-name\" is longer than 15 "
            "bytes");
}

}  // namespace
}  // namespace cv::wireguard::tun
