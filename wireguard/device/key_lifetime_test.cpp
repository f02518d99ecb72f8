// Key lifetimes and the handshake timers on a manual clock: one engine against a far side that
// the test runs by hand, so each boundary (rekey, reject, the new handshake, the key wipe, every
// retransmission) is stepped to exactly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Engine;
using testing_util::ForgetLastInitiation;
using testing_util::IPv4Packet;
using testing_util::ManualEngineClock;
using testing_util::MustNewPrivateKey;
using testing_util::Packet;
using testing_util::Party;
using testing_util::Seal;
using testing_util::WaitFor;

constexpr auto kNanosecond = std::chrono::nanoseconds(1);
constexpr auto kMaxJitter = std::chrono::milliseconds(333);

std::uint32_t TypeOf(const Packet& datagram) {
  return boost::endian::load_little_u32(datagram.data());
}
std::uint32_t ReceiverOf(const Packet& datagram) {
  return boost::endian::load_little_u32(datagram.data() + 4);
}
std::uint64_t CounterOf(const Packet& datagram) {
  return boost::endian::load_little_u64(datagram.data() + 8);
}
bool IsData(const Packet& datagram) {
  return TypeOf(datagram) == kMessageTransportType &&
         datagram.size() > kMessageTransportSize;  // not a keepalive
}

// The engine (10.0.0.1, bind 192.0.2.1:51820) with one running peer, 10.0.0.2, whose side the
// test plays: a bare device with the engine as its peer, on the partner bind (192.0.2.2:51821),
// which keeps every datagram the engine sends. Both run on the manual clock.
class FarSide {
 public:
  FarSide() {
    conn::MemoryBindPair binds = conn::NewMemoryBindPair();
    e.bind = std::move(binds.first);
    bind_ = std::move(binds.second);
    auto opened = bind_->Open(0);
    EXPECT_TRUE(opened.ok());
    receiver_ = std::thread([this, receive = opened->receive_funcs.at(0)] { Receive(receive); });

    e.address = "10.0.0.1";
    e.key = MustNewPrivateKey();
    e.device = NewDevice(e.tun, e.bind, e.log.MakeLogger());
    EXPECT_TRUE(e.device->SetPrivateKey(e.key).ok());
    EXPECT_TRUE(e.device->Up().ok());
    remote.key = MustNewPrivateKey();
    remote.device = std::make_unique<Device>(remote.log.MakeLogger());
    EXPECT_TRUE(remote.device->SetPrivateKey(remote.key).ok());
    remote.peer = remote.device->NewPeer(e.key.PublicKey()).value();
    remote.peer->is_running = true;

    e.peer = e.device->NewPeer(remote.key.PublicKey()).value();
    e.device->allowed_ips().Insert(base::MustParsePrefix("10.0.0.2/32"), e.peer);
    {
      base::MutexLock lock(e.peer->endpoint.mutex);
      e.peer->endpoint.val = e.bind->ParseEndpoint(bind_->LocalAddr().String()).value();
    }
    e.peer->Start();
    to_engine_ = bind_->ParseEndpoint(e.bind->LocalAddr().String()).value();
  }
  ~FarSide() {
    static_cast<void>(bind_->Close());
    receiver_.join();
    e.peer.reset();
    e.device.reset();
  }

  // Every datagram the engine sent so far, in order; of one type.
  std::vector<Packet> Sent() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<Packet> Sent(std::uint32_t type) const {
    std::vector<Packet> of_type;
    for (Packet& datagram : Sent()) {
      if (TypeOf(datagram) == type) of_type.push_back(std::move(datagram));
    }
    return of_type;
  }
  std::size_t Initiations() const { return Sent(kMessageInitiationType).size(); }
  std::size_t DataSent() const {
    const std::vector<Packet> sent = Sent();
    return std::count_if(sent.begin(), sent.end(), IsData);
  }
  // Returns once every datagram the engine has handed to its bind is in Sent.
  void Settle() const {
    ASSERT_TRUE(WaitFor([&] { return bind_->PacketsOutstanding() == 0; }));
  }
  bool Logged(std::string_view suffix) const {
    return e.HasLine(e.peer->String() + " - " + std::string(suffix));
  }

  // A handshake the engine starts, answered; returns once the engine's first message under the
  // new keys confirmed them to the far side.
  void EngineInitiates() {
    const std::size_t before = Initiations();
    ASSERT_TRUE(e.peer->SendHandshakeInitiation(false).ok());
    ASSERT_TRUE(WaitFor([&] { return Initiations() > before; }));
    AnswerLastInitiation();
  }
  void AnswerLastInitiation() {
    MessageInitiation initiation;
    ASSERT_TRUE(initiation.Unmarshal(Sent(kMessageInitiationType).back()));
    ForgetLastInitiation(*remote.peer);  // the clock stands still: no flood, no replay
    ASSERT_EQ(remote.device->ConsumeMessageInitiation(initiation), remote.peer);
    auto response = remote.device->CreateMessageResponse(remote.peer);
    ASSERT_TRUE(response.ok());
    auto bytes = response->Marshal();
    remote.peer->cookie_generator.AddMacs(bytes);
    ASSERT_TRUE(remote.peer->BeginSymmetricSession().ok());
    const std::shared_ptr<Keypair> keypair = remote.peer->keypairs.Next();
    ToEngine(bytes);
    ASSERT_TRUE(WaitFor([&] {
      for (const Packet& datagram : Sent(kMessageTransportType)) {
        if (ReceiverOf(datagram) == keypair->local_index) return true;
      }
      return false;
    }));
    ASSERT_TRUE(remote.peer->ReceivedWithKeypair(keypair));
  }

  // A handshake the far side starts; returns once its keepalive under the new keys made them the
  // engine's current ones.
  void RemoteInitiates() {
    ForgetLastInitiation(*e.peer);
    auto initiation = remote.device->CreateMessageInitiation(remote.peer);
    ASSERT_TRUE(initiation.ok());
    auto bytes = initiation->Marshal();
    remote.peer->cookie_generator.AddMacs(bytes);
    const std::size_t responses = Sent(kMessageResponseType).size();
    ToEngine(bytes);
    ASSERT_TRUE(WaitFor([&] { return Sent(kMessageResponseType).size() > responses; }));
    MessageResponse response;
    ASSERT_TRUE(response.Unmarshal(Sent(kMessageResponseType).back()));
    ASSERT_EQ(remote.device->ConsumeMessageResponse(response), remote.peer);
    ASSERT_TRUE(remote.peer->BeginSymmetricSession().ok());
    Deliver(Seal(*remote.peer, kMessageTransportType, {}));
    const std::shared_ptr<Keypair> current = e.peer->keypairs.Current();
    ASSERT_NE(current, nullptr);
    ASSERT_EQ(current->remote_index, remote.peer->keypairs.Current()->local_index);
  }

  // One data packet from the engine's host to the far side, then a second, waiting for each to
  // leave: once the second has, the sequential sender is done with the first (its
  // key-freshness check included).
  void DataFromEngine() {
    for (int i = 0; i < 2; ++i) {
      const std::size_t before = DataSent();
      e.tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", Packet(20, 1)));
      ASSERT_TRUE(WaitFor([&] { return DataSent() > before; }));
    }
  }
  // One data packet from the far side to the engine's host; whether the engine accepted it.
  bool DataToEngine() {
    const Packet packet = IPv4Packet("10.0.0.2", "10.0.0.1", Packet(20, 2));
    Deliver(Seal(*remote.peer, kMessageTransportType, packet));
    if (e.tun->WrittenCount() == 0) return false;
    EXPECT_EQ(e.tun->Written().value_or(Packet{}), packet);
    return true;
  }

  void ToEngine(std::span<const std::uint8_t> datagram) {
    const std::span<const std::uint8_t> bufs[] = {datagram};
    ASSERT_TRUE(bind_->Send(bufs, to_engine_).ok());
  }
  // Sends datagram to the engine and returns once the engine is done with it (it releases every
  // datagram after handling it, a dropped one at once).
  void Deliver(const Packet& datagram) {
    ToEngine(datagram);
    ASSERT_TRUE(WaitFor([&] { return e.bind->PacketsOutstanding() == 0; }));
  }

  ManualEngineClock clock;  // first: outlives both devices
  Engine e;
  Party remote;

 private:
  void Receive(const conn::ReceiveBorrowedFunc& receive) {
    std::vector<conn::BorrowedPacket*> slots(conn::MemoryBind::kBatchSize, nullptr);
    for (;;) {
      base::Result<std::size_t> count = receive(slots);
      if (!count.ok()) return;
      for (std::size_t i = 0; i < *count; ++i) {
        {
          std::lock_guard lock(mu_);
          received_.emplace_back(slots[i]->Bytes().begin(), slots[i]->Bytes().end());
        }
        slots[i]->Release();
        slots[i] = nullptr;
      }
    }
  }

  std::unique_ptr<conn::MemoryBind> bind_;
  conn::EndpointPtr to_engine_;
  std::thread receiver_;
  mutable std::mutex mu_;
  std::vector<Packet> received_;
};

TEST(KeyLifetimeTest, RekeyAfterTimeOnlyAsInitiator) {
  struct Case {
    std::string name;
    bool engine_initiates;
    bool receiving;  // the traffic that checks the key's age: received, or else sent
    Clock::duration age;
    std::size_t want;  // initiations once the keypair is older than age
  };
  const Case cases[] = {
      {"initiator sending, after 120 s", true, false, kRekeyAfterTime, 1},
      {"responder sending, after 120 s", false, false, kRekeyAfterTime, 0},
      {"initiator receiving, after 165 s", true, true, std::chrono::seconds(165), 1},
      {"responder receiving, after 165 s", false, true, std::chrono::seconds(165), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FarSide s;
    c.engine_initiates ? s.EngineInitiates() : s.RemoteInitiates();
    const auto traffic = [&] {
      if (c.receiving) {
        EXPECT_TRUE(s.DataToEngine());
      } else {
        s.DataFromEngine();
      }
      s.Settle();
    };
    const std::size_t initiations = s.Initiations();
    s.clock.Advance(c.age);  // exactly that old: not yet
    traffic();
    EXPECT_EQ(s.Initiations(), initiations);
    s.clock.Advance(kNanosecond);
    traffic();
    EXPECT_EQ(s.Initiations(), initiations + c.want);
  }
}

TEST(KeyLifetimeTest, RekeyAfterMessages) {
  for (const bool engine_initiates : {true, false}) {
    SCOPED_TRACE(engine_initiates ? "initiator" : "responder");
    FarSide s;
    engine_initiates ? s.EngineInitiates() : s.RemoteInitiates();
    s.clock.Advance(kRekeyTimeout);  // past the pacing of the handshake just made
    const std::size_t mark = s.Sent().size();
    const std::size_t initiations = s.Initiations();
    // The two packets take the last counter up to the limit and the first above it.
    s.e.peer->keypairs.Current()->send_nonce = kRekeyAfterMessages - 1;
    s.DataFromEngine();
    ASSERT_TRUE(WaitFor([&] { return s.Initiations() > initiations; }));
    std::vector<Packet> sent = s.Sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(mark));
    std::erase_if(sent, [](const Packet& d) { return !IsData(d) && TypeOf(d) != 1; });
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(CounterOf(sent[0]), kRekeyAfterMessages - 1);
    EXPECT_EQ(CounterOf(sent[1]), kRekeyAfterMessages);
    EXPECT_EQ(TypeOf(sent[2]), kMessageInitiationType);
  }
}

// Both roles stop sending under a keypair that is Reject-After-Time old; the engine is the
// responder here, so no rekey after 120 s comes first.
TEST(KeyLifetimeTest, RejectAfterTimeOnSend) {
  FarSide s;
  s.RemoteInitiates();
  ASSERT_EQ(s.Initiations(), 0u);
  s.clock.Advance(kRejectAfterTime - kNanosecond);
  s.DataFromEngine();
  s.Settle();
  EXPECT_EQ(s.Initiations(), 0u);

  s.clock.Advance(kNanosecond);
  const std::size_t data = s.DataSent();
  s.e.tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", Packet(20, 3)));
  ASSERT_TRUE(WaitFor([&] { return s.Initiations() == 1; }));
  EXPECT_EQ(s.e.peer->queue.staged->Size(), 1u);
  EXPECT_EQ(s.DataSent(), data);

  // The staged packet leaves under the keys of the new handshake.
  s.AnswerLastInitiation();
  const std::uint32_t index = s.remote.peer->keypairs.Current()->local_index;
  const std::vector<Packet> sent = s.Sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const Packet& datagram) {
    return IsData(datagram) && ReceiverOf(datagram) == index;
  }));
}

TEST(KeyLifetimeTest, RejectAfterTimeOnReceive) {
  FarSide s;
  s.EngineInitiates();
  s.clock.Advance(kRejectAfterTime - kNanosecond);
  EXPECT_TRUE(s.DataToEngine());
  s.clock.Advance(kNanosecond);  // exactly that old: still accepted
  EXPECT_TRUE(s.DataToEngine());
  s.clock.Advance(kNanosecond);
  const std::uint64_t received = s.e.peer->rx_bytes.load();
  EXPECT_FALSE(s.DataToEngine());
  s.Deliver(Seal(*s.remote.peer, kMessageTransportType, {}));
  EXPECT_EQ(s.e.peer->rx_bytes.load(), received);  // dropped before decryption
}

TEST(KeyLifetimeTest, NewHandshakeWhenNothingComesBackWithin15s) {
  FarSide s;
  s.EngineInitiates();
  Peer& peer = *s.e.peer;
  s.DataFromEngine();
  std::optional<Clock::duration> left = s.clock.Left(*peer.timers.new_handshake);
  ASSERT_TRUE(left.has_value());
  EXPECT_GE(*left, std::chrono::seconds(15));
  EXPECT_LE(*left, std::chrono::seconds(15) + kMaxJitter);

  // Any authenticated packet from the far side ends the wait.
  s.Deliver(Seal(*s.remote.peer, kMessageTransportType, {}));
  EXPECT_FALSE(peer.timers.new_handshake->IsPending());
  s.clock.Advance(std::chrono::seconds(16));
  s.Settle();
  EXPECT_EQ(s.Initiations(), 1u);

  s.DataFromEngine();
  left = s.clock.Left(*peer.timers.new_handshake);
  ASSERT_TRUE(left.has_value());
  s.clock.Advance(*left - kNanosecond);
  s.Settle();
  EXPECT_EQ(s.Initiations(), 1u);
  s.clock.Advance(kNanosecond);
  EXPECT_TRUE(s.Logged("Retrying handshake because we stopped hearing back after 15 seconds"));
  EXPECT_TRUE(WaitFor([&] { return s.Initiations() == 2; }));
}

TEST(KeyLifetimeTest, KeysAreWipedAfter540s) {
  for (const bool engine_initiates : {true, false}) {
    SCOPED_TRACE(engine_initiates ? "initiator" : "responder");
    FarSide s;
    engine_initiates ? s.EngineInitiates() : s.RemoteInitiates();
    Peer& peer = *s.e.peer;
    const std::shared_ptr<Keypair> keypair = peer.keypairs.Current();
    ASSERT_NE(keypair, nullptr);
    EXPECT_EQ(s.clock.Left(*peer.timers.zero_key_material), 3 * kRejectAfterTime);

    s.clock.Advance(3 * kRejectAfterTime - kNanosecond);
    EXPECT_EQ(peer.keypairs.Current(), keypair);
    s.clock.Advance(kNanosecond);
    EXPECT_TRUE(s.Logged("Removing all keys, since we haven't received a new one in 540 seconds"));
    EXPECT_EQ(peer.keypairs.Current(), nullptr);
    EXPECT_EQ(peer.keypairs.Next(), nullptr);
    {
      base::ReaderLock lock(peer.keypairs.mutex);
      EXPECT_EQ(peer.keypairs.previous, nullptr);
    }
    EXPECT_EQ(s.e.device->index_table().Lookup(keypair->local_index).keypair, nullptr);
  }
}

// A handshake that gets no answer is sent 20 times, each after Rekey-Timeout and its jitter,
// and then given up with the packets that waited for it.
TEST(KeyLifetimeTest, RetransmissionStepsThroughEveryAttemptThenGivesUp) {
  FarSide s;
  Peer& peer = *s.e.peer;
  s.e.tun->Inject(IPv4Packet("10.0.0.1", "10.0.0.2", Packet(20, 4)));
  ASSERT_TRUE(WaitFor([&] {
    return s.Initiations() == 1 && peer.queue.staged->Size() == 1 &&
           peer.timers.retransmit_handshake->IsPending();
  }));

  for (std::size_t attempt = 2; attempt <= 20; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::optional<Clock::duration> left = s.clock.Left(*peer.timers.retransmit_handshake);
    ASSERT_TRUE(left.has_value());
    EXPECT_GE(*left, kRekeyTimeout);
    EXPECT_LE(*left, kRekeyTimeout + kMaxJitter);
    s.clock.Advance(*left - kNanosecond);
    s.Settle();
    EXPECT_EQ(s.Initiations(), attempt - 1);
    s.clock.Advance(kNanosecond);
    EXPECT_TRUE(s.Logged(
        fmt::format("Handshake did not complete after 5 seconds, retrying (try {})", attempt)));
    EXPECT_EQ(peer.timers.handshake_attempts.load(), attempt - 1);
    ASSERT_TRUE(WaitFor([&] { return s.Initiations() == attempt; }));
  }
  // Each attempt is a new initiation with its own ephemeral key.
  std::set<Packet> ephemerals;
  for (const Packet& initiation : s.Sent(kMessageInitiationType)) {
    ephemerals.emplace(initiation.begin() + 8, initiation.begin() + 40);
  }
  EXPECT_EQ(ephemerals.size(), 20u);

  const std::optional<Clock::duration> left = s.clock.Left(*peer.timers.retransmit_handshake);
  ASSERT_TRUE(left.has_value());
  s.clock.Advance(*left);
  EXPECT_TRUE(s.Logged("Handshake did not complete after 20 attempts, giving up"));
  EXPECT_FALSE(peer.timers.retransmit_handshake->IsPending());
  EXPECT_EQ(peer.queue.staged->Size(), 0u);
  EXPECT_EQ(s.clock.Left(*peer.timers.zero_key_material), 3 * kRejectAfterTime);
  s.clock.Advance(std::chrono::seconds(60));
  s.Settle();
  EXPECT_EQ(s.Initiations(), 20u);
  EXPECT_EQ(s.DataSent(), 0u);
}

}  // namespace
}  // namespace cv::wireguard::device
