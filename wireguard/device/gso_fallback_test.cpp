// Two engines over UDP sockets on loopback, one of them on a kernel that refuses segmentation:
// the tunnel carries on without it, and the engine says so once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/netip.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/device/device.h"
#include "wireguard/device/engine_testing.h"
#include "wireguard/device/testing_util.h"

namespace cv::wireguard::device {
namespace {

using testing_util::FakeTun;
using testing_util::IPv4Packet;
using testing_util::LogLines;
using testing_util::MustNewPrivateKey;
using testing_util::Packet;

// A TUN device whose first read waits until the test opens it, so that packets injected before
// arrive in one batch.
class HeldTun final : public tun::Device {
 public:
  FakeTun& inner() { return *inner_; }
  void Open() { opened_.set_value(); }

  int BatchSize() override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  std::shared_ptr<base::Chan<tun::Event>> Events() override { return inner_->Events(); }
  int File() override { return inner_->File(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  tun::BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) override {
    std::call_once(waited_, [&] { opened_.get_future().wait(); });
    return inner_->Read(bufs, sizes, offset);
  }
  tun::BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }

 private:
  std::shared_ptr<FakeTun> inner_ = std::make_shared<FakeTun>();
  std::promise<void> opened_;
  std::once_flag waited_;
};

// sendmmsg on a kernel without segmentation offload: a segmented message fails with EIO, the
// messages before it are sent.
int RefusingSendMessages(std::atomic<int>& refused, int fd, mmsghdr* msgs, unsigned count,
                         int flags) {
  unsigned plain = 0;
  while (plain < count && msgs[plain].msg_hdr.msg_controllen == 0) ++plain;
  if (plain > 0) return sendmmsg(fd, msgs, plain, flags);
  ++refused;
  errno = EIO;
  return -1;
}

struct Side {
  LogLines log;
  std::unique_ptr<Device> device;
  NoisePrivateKey key = MustNewPrivateKey();
  std::shared_ptr<Peer> peer;
};

void Connect(Side& self, const Side& other, std::string_view other_address) {
  self.peer = self.device->NewPeer(other.key.PublicKey()).value();
  self.device->allowed_ips().Insert(base::MustParsePrefix(std::string(other_address) + "/32"),
                                    self.peer);
  conn::EndpointPtr endpoint =
      self.device->Bind()
          ->ParseEndpoint(fmt::format("127.0.0.1:{}", other.device->ListenPort()))
          .value();
  {
    base::MutexLock lock(self.peer->endpoint.mutex);
    self.peer->endpoint.val = std::move(endpoint);
  }
  self.peer->Start();
}

TEST(GSOFallbackTest, RefusedSegmentationIsLoggedOnceAndTrafficFlows) {
  std::atomic<int> refused{0};
  auto a_tun = std::make_shared<HeldTun>();
  auto b_tun = std::make_shared<FakeTun>();
  Side a;
  Side b;
  a.device = NewDevice(a_tun,
                       conn::NewUDPBind({.offloads = true,
                                         .send_messages =
                                             [&](int fd, mmsghdr* msgs, unsigned count, int flags) {
                                               return RefusingSendMessages(refused, fd, msgs, count,
                                                                           flags);
                                             }}),
                       a.log.MakeLogger());
  b.device = NewDevice(b_tun, conn::NewUDPBind(), b.log.MakeLogger());
  for (Side* side : {&a, &b}) {
    ASSERT_TRUE(side->device->SetPrivateKey(side->key).ok());
    ASSERT_TRUE(side->device->Up().ok());
  }
  Connect(a, b, "10.0.0.2");
  Connect(b, a, "10.0.0.1");

  // One batch of equal packets waits for the handshake and then leaves as one run; the later
  // ones go without segmentation, however they are batched.
  std::vector<Packet> packets;
  for (int i = 0; i < 16; ++i) {
    packets.push_back(IPv4Packet("10.0.0.1", "10.0.0.2", Packet(300, static_cast<uint8_t>(i))));
  }
  for (int i = 0; i < 8; ++i) a_tun->inner().Inject(packets[i]);
  a_tun->Open();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b_tun->Written(), std::optional<Packet>(packets[i]));
  for (int i = 8; i < 16; ++i) a_tun->inner().Inject(packets[i]);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(b_tun->Written(), std::optional<Packet>(packets[i]));

  EXPECT_EQ(refused.load(), 1);
  const std::string notice =
      fmt::format("disabled UDP GSO on 0.0.0.0:{}, NIC(s) may not support checksum offload",
                  a.device->ListenPort());
  int notices = 0;
  for (const std::string& line : a.log.Lines()) notices += line == notice ? 1 : 0;
  EXPECT_EQ(notices, 1);

  a.peer.reset();
  b.peer.reset();
}

}  // namespace
}  // namespace cv::wireguard::device
