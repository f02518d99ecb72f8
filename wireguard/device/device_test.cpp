// The device's lifecycle, peer table, key changes and bind handling, including the two lock
// cycles that the device is built to avoid.
#include "wireguard/device/device.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <semaphore>
#include <thread>

#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Engine;
using testing_util::EnginePair;
using testing_util::FakeTun;
using testing_util::IPv4Packet;
using testing_util::MustNewPrivateKey;
using testing_util::WaitFor;

std::size_t CountLines(const Engine& e, std::string_view prefix) {
  const auto lines = e.log.Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// One engine over the first memory bind; the test owns the second as a raw peer.
struct SingleEngine {
  Engine e;
  std::shared_ptr<conn::MemoryBind> raw;

  SingleEngine() {
    conn::MemoryBindPair binds = conn::NewMemoryBindPair();
    e.bind = std::move(binds.first);
    raw = std::move(binds.second);
    e.device = NewDevice(e.tun, e.bind, e.log.MakeLogger());
    e.key = MustNewPrivateKey();
    EXPECT_TRUE(e.device->SetPrivateKey(e.key).ok());
  }
  ~SingleEngine() {
    e.peer.reset();
    e.device.reset();
  }
};

TEST(DeviceTest, StateChangesAndClose) {
  SingleEngine s;
  Device& device = *s.e.device;
  EXPECT_EQ(device.State(), DeviceState::kDown);
  ASSERT_TRUE(device.Up().ok());
  ASSERT_TRUE(device.Up().ok());
  EXPECT_EQ(CountLines(s.e, "Interface state was"), 1u);
  EXPECT_TRUE(s.e.HasLine("Interface state was down, requested up, now up"));
  EXPECT_EQ(device.ListenPort(), conn::MemoryBind::kDefaultPort);

  ASSERT_TRUE(device.Down().ok());
  EXPECT_EQ(device.ListenPort(), conn::MemoryBind::kDefaultPort);
  EXPECT_EQ(device.State(), DeviceState::kDown);

  device.Close();
  device.Close();
  EXPECT_FALSE(device.Wait()->Recv().has_value());
  EXPECT_TRUE(device.Up().ok());
  EXPECT_EQ(device.State(), DeviceState::kClosed);
  EXPECT_TRUE(s.e.HasLine("Interface closed, ignored requested state up"));
  EXPECT_TRUE(s.e.HasLine("Device closed"));
  EXPECT_FALSE(device.NewPeer(MustNewPrivateKey().PublicKey()).ok());
}

TEST(DeviceTest, StateTexts) {
  EXPECT_EQ(String(DeviceState::kDown), "down");
  EXPECT_EQ(String(DeviceState::kUp), "up");
  EXPECT_EQ(String(DeviceState::kClosed), "closed");
  EXPECT_EQ(String(static_cast<DeviceState>(7)), "deviceState(7)");
}

TEST(DeviceTest, TunEvents) {
  SingleEngine s;
  s.e.tun->SetMTU(9000);
  s.e.tun->SendEvent(tun::kEventMTUUpdate | tun::kEventUp);
  ASSERT_TRUE(WaitFor([&] { return s.e.device->IsUp(); }));
  EXPECT_EQ(s.e.device->MTU(), kMaxContentSize);
  EXPECT_TRUE(s.e.HasLine("MTU updated: 1984 (too large, capped at 1984)"));
  EXPECT_TRUE(s.e.HasLine("Interface up requested"));

  s.e.tun->SendEvent(tun::kEventMTUUpdate | tun::kEventDown);
  ASSERT_TRUE(WaitFor([&] { return s.e.device->State() == DeviceState::kDown; }));
  EXPECT_EQ(CountLines(s.e, "MTU updated"), 1u);  // unchanged: no line
}

TEST(DeviceTest, ReadFailureClosesTheDevice) {
  SingleEngine s;
  ASSERT_TRUE(s.e.device->Up().ok());
  EXPECT_TRUE(
      s.e.tun->Close().ok());  // the reader sees "file already closed" while the device is open
  ASSERT_TRUE(WaitFor([&] { return s.e.device->Wait()->Closed(); }));
  EXPECT_TRUE(s.e.device->IsClosed());
  EXPECT_EQ(CountLines(s.e, "Failed to read packet"), 0u);
}

// A TUN device whose first Read reports a packet dropped for too many segments.
class TooManySegmentsOnce final : public tun::Device {
 public:
  explicit TooManySegmentsOnce(std::shared_ptr<FakeTun> inner) : inner_(std::move(inner)) {}
  int BatchSize() override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  std::shared_ptr<base::Chan<tun::Event>> Events() override { return inner_->Events(); }
  int File() override { return inner_->File(); }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  tun::BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) override {
    if (!reported_.exchange(true)) return {0, tun::ErrTooManySegments};
    return inner_->Read(bufs, sizes, offset);
  }
  tun::BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }

 private:
  std::shared_ptr<FakeTun> inner_;
  std::atomic<bool> reported_{false};
};

TEST(DeviceTest, TooManySegmentsIsLoggedAndReadingGoesOn) {
  Engine e;
  conn::MemoryBindPair binds = conn::NewMemoryBindPair();
  e.bind = std::move(binds.first);
  e.device = NewDevice(std::make_shared<TooManySegmentsOnce>(e.tun), e.bind, e.log.MakeLogger());
  ASSERT_TRUE(e.device->Up().ok());
  ASSERT_TRUE(WaitFor([&] {
    return e.HasLine("Dropped some packets from multi-segment read: too many segments");
  }));
  e.tun->Inject({0x00, 1, 2, 3});  // the next read still happens
  ASSERT_TRUE(WaitFor([&] { return e.HasLine("Received packet with unknown IP version"); }));
  EXPECT_FALSE(e.device->IsClosed());
  e.device.reset();
}

TEST(DeviceTest, PeerTable) {
  SingleEngine s;
  Device& device = *s.e.device;
  const NoisePublicKey pk = MustNewPrivateKey().PublicKey();
  auto peer = device.NewPeer(pk);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(device.LookupPeer(pk), *peer);
  auto again = device.NewPeer(pk);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "adding existing peer");

  device.allowed_ips().Insert(base::MustParsePrefix("10.1.0.0/16"), *peer);
  device.RemovePeer(pk);
  EXPECT_EQ(device.LookupPeer(pk), nullptr);
  const std::array<std::uint8_t, 4> inside{10, 1, 2, 3};
  EXPECT_EQ(device.allowed_ips().Lookup(inside), nullptr);

  ASSERT_TRUE(device.NewPeer(MustNewPrivateKey().PublicKey()).ok());
  ASSERT_TRUE(device.NewPeer(MustNewPrivateKey().PublicKey()).ok());
  device.RemoveAllPeers();
  EXPECT_EQ(DeviceTestPeer::PeerCount(device), 0u);
}

TEST(DeviceTest, SendKeepaliveToPeerNeedsUpDeviceAndRunningPeer) {
  SingleEngine s;
  Device& device = *s.e.device;
  const NoisePublicKey pk = MustNewPrivateKey().PublicKey();
  auto peer = device.NewPeer(pk).value();
  EXPECT_FALSE(device.SendKeepaliveToPeer(pk));  // down
  ASSERT_TRUE(device.Up().ok());
  EXPECT_TRUE(peer->is_running.load());  // started by Up
  EXPECT_FALSE(device.SendKeepaliveToPeer(MustNewPrivateKey().PublicKey()));
  EXPECT_TRUE(device.SendKeepaliveToPeer(pk));
  peer.reset();
}

TEST(DeviceTest, SetPrivateKey) {
  EnginePair pair;
  ASSERT_TRUE(pair.AToB({1, 2, 3}).has_value());
  Device& device = *pair.a.device;
  const std::shared_ptr<Keypair> current = pair.a.peer->keypairs.Current();
  ASSERT_NE(current, nullptr);

  // The same key: nothing changes.
  ASSERT_TRUE(device.SetPrivateKey(pair.a.key).ok());
  EXPECT_LT(current->send_nonce.load(), kRejectAfterMessages);

  // A new key: the peer's keypairs stop sending, and its static secret follows the key.
  const NoisePrivateKey fresh = MustNewPrivateKey();
  ASSERT_TRUE(device.SetPrivateKey(fresh).ok());
  EXPECT_EQ(current->send_nonce.load(), kRejectAfterMessages);
  EXPECT_TRUE(DeviceTestPeer::PublicKey(device).Equals(fresh.PublicKey()));

  // The peer's own key: that peer is removed.
  ASSERT_TRUE(device.SetPrivateKey(pair.b.key).ok());
  EXPECT_EQ(device.LookupPeer(pair.b.key.PublicKey()), nullptr);
  EXPECT_FALSE(pair.a.peer->is_running.load());
}

// A timer handler of a peer that SetPrivateKey removes may be waiting for the identity lock
// (to create an initiation) while the removal stops the peer and so waits for that handler.
TEST(DeviceTest, SetPrivateKeyDoesNotWaitOnTimerHandlerOfRemovedPeer) {
  EnginePair pair;
  Peer& peer = *pair.a.peer;
  base::MutexLock endpoint_lock(peer.endpoint.mutex);
  // The handler logs its retry, then waits for the endpoint lock, then needs the identity lock.
  peer.timers.retransmit_handshake->Mod(std::chrono::milliseconds(0));
  ASSERT_TRUE(
      WaitFor([&] { return CountLines(pair.a, peer.String() + " - Handshake did not") > 0; }));
  auto done =
      std::async(std::launch::async, [&] { return pair.a.device->SetPrivateKey(pair.b.key); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  endpoint_lock.Unlock();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(pair.a.device->LookupPeer(pair.b.key.PublicKey()), nullptr);
}

// A bind whose Open can be held, to catch a bind update in the middle.
class HeldBind final : public conn::Bind {
 public:
  explicit HeldBind(std::shared_ptr<conn::Bind> inner) : inner_(std::move(inner)) {}
  void HoldNextOpen() { hold_ = true; }
  void ReleaseOpen() { released_.release(); }
  bool Holding() const { return holding_; }

  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }
  base::Result<conn::OpenResult> Open(std::uint16_t port) override {
    if (hold_.exchange(false)) {
      holding_ = true;
      released_.acquire();
      holding_ = false;
    }
    return inner_->Open(port);
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const conn::EndpointPtr& endpoint) override {
    return inner_->Send(bufs, endpoint);
  }
  base::Error SetMark(std::uint32_t mark) override { return inner_->SetMark(mark); }

 private:
  std::shared_ptr<conn::Bind> inner_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> holding_{false};
  std::binary_semaphore released_{0};
};

// A removal sends its closing notice (under the net read lock) while it holds the peer table's
// write lock; a bind update holds the net write lock. The update must not need the peer table.
TEST(DeviceTest, BindUpdateAndPeerRemovalDoNotWaitOnEachOther) {
  std::shared_ptr<HeldBind> held;
  EnginePair pair([&](std::shared_ptr<conn::Bind> inner) {
    held = std::make_shared<HeldBind>(std::move(inner));
    return held;
  });
  // A session, so that the removal has a closing notice to send.
  ASSERT_TRUE(pair.AToB({1, 2, 3}).has_value());

  held->HoldNextOpen();
  auto update = std::async(std::launch::async, [&] { return pair.a.device->BindUpdate(); });
  ASSERT_TRUE(WaitFor([&] { return held->Holding(); }));
  const NoisePublicKey pk = pair.b.key.PublicKey();
  pair.a.peer.reset();
  auto removal = std::async(std::launch::async, [&] { pair.a.device->RemovePeer(pk); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the removal gets under way
  held->ReleaseOpen();
  ASSERT_EQ(update.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(update.get().ok());
  EXPECT_EQ(pair.a.device->LookupPeer(pk), nullptr);
}

TEST(DeviceTest, RawDatagramsAreSortedByTypeAndLength) {
  SingleEngine s;
  ASSERT_TRUE(s.e.device->Up().ok());
  ASSERT_TRUE(s.raw->Open(0).ok());
  const conn::EndpointPtr to = s.raw->ParseEndpoint("192.0.2.1:51820").value();
  struct Case {
    std::string name;
    std::uint32_t type;
    std::size_t size;
    bool unknown;
  };
  const Case cases[] = {
      {"type 0", 0, 32, true},
      {"type 8", 8, 64, true},
      {"short", 4, 31, false},
      {"probe of 41 bytes", 6, 41, false},
      {"probe, index unknown", 6, 40, false},
      {"initiation of 147 bytes", 1, 147, false},
      {"transport, index unknown", 4, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> datagram(c.size, 0);
    std::memcpy(datagram.data(), &c.type, std::min<std::size_t>(4, c.size));
    const std::span<const std::uint8_t> bufs[] = {datagram};
    const std::size_t unknown_before = CountLines(s.e, "Received message with unknown type");
    ASSERT_TRUE(s.raw->Send(bufs, to).ok());
    // Every datagram is given back to the bind, whatever happened to it.
    ASSERT_TRUE(WaitFor([&] { return s.e.bind->PacketsOutstanding() == 0; }));
    EXPECT_TRUE(WaitFor([&] {
      return CountLines(s.e, "Received message with unknown type") ==
             unknown_before + (c.unknown ? 1 : 0);
    }));
  }
}

}  // namespace
}  // namespace cv::wireguard::device
