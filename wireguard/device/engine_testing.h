// For this package's engine tests: a TUN device in memory, two full engines joined by a pair of
// memory binds, IPv4 packets, transport messages sealed by hand, polling with a deadline and the
// engine's time on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "wireguard/conn/memory_bind.h"
#include "wireguard/device/clock.h"
#include "wireguard/device/control_test_util.h"
#include "wireguard/device/device.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/noise_messages.h"
#include "wireguard/device/testing_util.h"
#include "wireguard/tun/tun.h"

namespace cv::wireguard::device::testing_util {

using Packet = std::vector<std::uint8_t>;

// A TUN device whose host side is the test: Inject hands the engine a packet to read, Written
// takes what the engine wrote.
class FakeTun : public tun::Device {
 public:
  explicit FakeTun(int mtu = kDefaultMTU) : mtu_(mtu) {}

  void Inject(Packet packet) { to_engine_.Send(std::move(packet)); }
  // The next packet the engine wrote, waiting at most timeout.
  std::optional<Packet> Written(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    base::Result<Packet> packet = from_engine_.Recv(ctx);
    cancel();
    if (!packet.ok()) return std::nullopt;
    return std::move(*packet);
  }
  std::size_t WrittenCount() const { return from_engine_.Size(); }
  void SetMTU(int mtu) { mtu_ = mtu; }
  void SendEvent(tun::Event event) { events_->Send(event); }

  int BatchSize() override { return 128; }
  base::Error Close() override {
    to_engine_.Close();
    events_->Close();
    closed_ = true;
    return {};
  }
  std::shared_ptr<base::Chan<tun::Event>> Events() override { return events_; }
  int File() override { return tun::kNoFile; }
  base::Result<int> MTU() override { return mtu_.load(); }
  base::Result<std::string> Name() override { return std::string("fake0"); }
  tun::BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                        std::size_t offset) override {
    std::optional<Packet> packet = to_engine_.Recv();
    std::size_t n = 0;
    while (packet) {
      const std::size_t size = std::min(packet->size(), bufs[n].size() - offset);
      std::copy_n(packet->begin(), size, bufs[n].begin() + offset);
      sizes[n++] = size;
      if (n == bufs.size() || n == sizes.size()) break;
      packet = to_engine_.TryRecv();
    }
    if (n == 0) return {0, tun::ErrClosed};
    return {n, {}};
  }
  tun::BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    if (closed_) return {0, tun::ErrClosed};
    for (const auto& buf : bufs) {
      if (!from_engine_.TrySend(Packet(buf.begin() + offset, buf.end()))) {
        return {0, base::Error::New("fake tun full")};
      }
    }
    return {bufs.size(), {}};
  }

 private:
  std::atomic<int> mtu_;
  std::atomic<bool> closed_{false};
  base::Chan<Packet> to_engine_{4096};
  base::Chan<Packet> from_engine_{1 << 16};
  std::shared_ptr<base::Chan<tun::Event>> events_ = std::make_shared<base::Chan<tun::Event>>(16);
};

// An IPv4 packet from src to dst (dotted quads) with the given payload; the checksum is left 0.
inline Packet IPv4Packet(std::string_view src, std::string_view dst, const Packet& payload) {
  Packet packet(20 + payload.size(), 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = 17;
  const auto s = base::MustParseAddr(src).As4();
  const auto d = base::MustParseAddr(dst).As4();
  std::copy(s.begin(), s.end(), packet.begin() + 12);
  std::copy(d.begin(), d.end(), packet.begin() + 16);
  std::copy(payload.begin(), payload.end(), packet.begin() + 20);
  return packet;
}

// A transport-family message of the given type to the peer that from stands for, under from's
// current keypair and sealed as transport data is.
inline Packet Seal(Peer& from, std::uint32_t type, const Packet& content) {
  const std::shared_ptr<Keypair> keypair = from.keypairs.Current();
  if (keypair == nullptr) {
    ADD_FAILURE() << "no current keypair to seal with";
    return {};
  }
  Packet datagram(kMessageTransportSize + content.size());
  const std::uint64_t counter = keypair->send_nonce.fetch_add(1);
  boost::endian::store_little_u32(datagram.data(), type);
  boost::endian::store_little_u32(datagram.data() + 4, keypair->remote_index);
  boost::endian::store_little_u64(datagram.data() + 8, counter);
  keypair->send.Seal(std::span(datagram).subspan(kMessageTransportHeaderSize), counter, content);
  return datagram;
}

// Polls cond until it holds or timeout passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The engine's time on a ManualTimers clock while the object lives: ages stand still and peer
// timers fire only when the test advances the clock, on the advancing thread. Make it before the
// engines and let it go after them.
class ManualEngineClock final : public TimeSource {
 public:
  ManualEngineClock() { SetTimeSource(this); }
  ~ManualEngineClock() { SetTimeSource(nullptr); }
  ManualEngineClock(const ManualEngineClock&) = delete;
  ManualEngineClock& operator=(const ManualEngineClock&) = delete;

  Clock::time_point Now() const override { return timers_.Now(); }
  void Arm(const void* key, Clock::duration delay, std::function<void()> fire) override {
    const int id = IdOf(key);
    timers_.SetHandler(id, std::move(fire));  // a new timer may reuse a gone one's address
    timers_.Arm(id, delay);
  }
  void Disarm(const void* key) override { timers_.Disarm(IdOf(key)); }

  // Moves the time by d, firing every timer that falls due on the way in time order.
  void Advance(Clock::duration d) { timers_.Advance(d); }
  // The time left until timer fires; none when it is not armed.
  std::optional<Clock::duration> Left(const Timer& timer) { return timers_.Left(IdOf(&timer)); }

 private:
  int IdOf(const void* key) {
    std::lock_guard lock(mu_);
    return ids_.try_emplace(key, static_cast<int>(ids_.size())).first->second;
  }

  control_testing::ManualTimers timers_;
  std::mutex mu_;
  std::map<const void*, int> ids_;
};

// One full engine: device over a fake TUN and one side of a memory bind pair.
struct Engine {
  LogLines log;
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  std::shared_ptr<conn::MemoryBind> bind;
  std::unique_ptr<Device> device;
  NoisePrivateKey key;
  std::shared_ptr<Peer> peer;  // the other engine
  std::string address;         // tunnel address

  bool HasLine(std::string_view line) const {
    for (const std::string& l : log.Lines()) {
      if (l == line) return true;
    }
    return false;
  }
};

// Engines a (10.0.0.1, bind 192.0.2.1:51820) and b (10.0.0.2, 192.0.2.2:51821), each configured
// with the other as its peer, up and running; no handshake yet.
struct EnginePair {
  Engine a;
  Engine b;

  // wrap_a, when given, puts a bind of the test's in front of a's memory bind; b_tun and a_tun,
  // when given, are b's and a's TUN devices.
  explicit EnginePair(
      const std::function<std::shared_ptr<conn::Bind>(std::shared_ptr<conn::Bind>)>& wrap_a = {},
      std::shared_ptr<FakeTun> b_tun = nullptr, std::shared_ptr<FakeTun> a_tun = nullptr) {
    if (b_tun) b.tun = std::move(b_tun);
    if (a_tun) a.tun = std::move(a_tun);
    conn::MemoryBindPair binds = conn::NewMemoryBindPair();
    a.bind = std::move(binds.first);
    b.bind = std::move(binds.second);
    a.address = "10.0.0.1";
    b.address = "10.0.0.2";
    for (Engine* e : {&a, &b}) {
      std::shared_ptr<conn::Bind> bind = e->bind;
      if (e == &a && wrap_a) bind = wrap_a(bind);
      e->device = NewDevice(e->tun, bind, e->log.MakeLogger());
      e->key = MustNewPrivateKey();
      EXPECT_TRUE(e->device->SetPrivateKey(e->key).ok());
      EXPECT_TRUE(e->device->Up().ok());
    }
    Configure(a, b, "192.0.2.2:51821");
    Configure(b, a, "192.0.2.1:51820");
  }
  ~EnginePair() {
    // Peers go before their devices.
    a.peer.reset();
    b.peer.reset();
    a.device.reset();
    b.device.reset();
  }

  static void Configure(Engine& self, Engine& other, std::string_view endpoint) {
    self.peer = self.device->NewPeer(other.key.PublicKey()).value();
    self.device->allowed_ips().Insert(base::MustParsePrefix(other.address + "/32"), self.peer);
    {
      base::MutexLock lock(self.peer->endpoint.mutex);
      self.peer->endpoint.val = self.bind->ParseEndpoint(endpoint).value();
    }
    self.peer->Start();
  }

  // Sends one packet from a to b through the tunnel and returns what b's TUN got.
  std::optional<Packet> AToB(const Packet& payload) {
    a.tun->Inject(IPv4Packet(a.address, b.address, payload));
    return b.tun->Written();
  }
};

}  // namespace cv::wireguard::device::testing_util
