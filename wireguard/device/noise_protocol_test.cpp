#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/testing_util.h"

namespace cv::wireguard::device {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::ForgetLastInitiation;
using testing_util::Handshake;
using testing_util::MustNewPrivateKey;
using testing_util::Pair;
using testing_util::Party;
using testing_util::SendInitiation;
using testing_util::SendResponse;
using testing_util::SkipFloodWindow;

using Bytes = std::vector<std::uint8_t>;

std::uint64_t LoadLittleEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void StoreLittleEndian(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// A transport message under keypair with the given counter.
Bytes SealTransport(const Keypair& keypair, std::uint64_t counter, const Bytes& payload) {
  Bytes msg(kMessageTransportSize + payload.size());
  StoreLittleEndian(msg.data(), kMessageTransportType, 4);
  StoreLittleEndian(msg.data() + 4, keypair.remote_index, 4);
  StoreLittleEndian(msg.data() + 8, counter, 8);
  keypair.send.Seal(std::span(msg).subspan(kMessageTransportHeaderSize), counter, payload);
  return msg;
}

// What the receiving device makes of a transport message: its keypair by the receiver index,
// decryption, the replay window and the promotion of next. The payload, or none when refused.
std::optional<Bytes> OpenTransport(Device& device, Bytes msg) {
  const auto receiver = static_cast<std::uint32_t>(LoadLittleEndian(msg.data() + 4, 4));
  const std::uint64_t counter = LoadLittleEndian(msg.data() + 8, 8);
  const IndexTableEntry entry = device.index_table().Lookup(receiver);
  if (!entry.keypair) return std::nullopt;
  Bytes payload(msg.size() - kMessageTransportSize);
  if (!entry.keypair->receive.Open(payload, counter,
                                   std::span(msg).subspan(kMessageTransportHeaderSize))) {
    return std::nullopt;
  }
  if (!entry.keypair->replay_filter.ValidateCounter(counter, kRejectAfterMessages)) {
    return std::nullopt;
  }
  entry.peer->ReceivedWithKeypair(entry.keypair);
  return payload;
}

TEST(HandshakeTest, PartiesDeriveMatchingTransportKeys) {
  Pair pair;
  MessageInitiation initiation = SendInitiation(pair.a);
  EXPECT_EQ(pair.a.peer->handshake.state, HandshakeState::kInitiationCreated);
  EXPECT_EQ(pair.a.device->index_table().Lookup(initiation.Sender).handshake,
            &pair.a.peer->handshake);

  ASSERT_EQ(pair.b.device->ConsumeMessageInitiation(initiation), pair.b.peer);
  EXPECT_EQ(pair.b.peer->handshake.state, HandshakeState::kInitiationConsumed);
  MessageResponse response = SendResponse(pair.b);
  EXPECT_EQ(response.Receiver, initiation.Sender);
  ASSERT_EQ(pair.a.device->ConsumeMessageResponse(response), pair.a.peer);
  ASSERT_TRUE(pair.a.peer->BeginSymmetricSession().ok());

  // The initiator sends at once; the responder's keypair waits in next.
  const std::shared_ptr<Keypair> a_keypair = pair.a.peer->keypairs.Current();
  ASSERT_TRUE(a_keypair);
  EXPECT_TRUE(a_keypair->is_initiator);
  EXPECT_EQ(pair.b.peer->keypairs.Current(), nullptr);
  const std::shared_ptr<Keypair> b_keypair = pair.b.peer->keypairs.Next();
  ASSERT_TRUE(b_keypair);
  EXPECT_FALSE(b_keypair->is_initiator);
  EXPECT_EQ(a_keypair->local_index, response.Receiver);
  EXPECT_EQ(a_keypair->remote_index, b_keypair->local_index);
  EXPECT_EQ(b_keypair->remote_index, a_keypair->local_index);
  EXPECT_EQ(pair.a.device->index_table().Lookup(a_keypair->local_index).keypair, a_keypair);
  EXPECT_EQ(pair.a.device->index_table().Lookup(a_keypair->local_index).handshake, nullptr);
  for (const Party* party : {&pair.a, &pair.b}) {
    EXPECT_EQ(party->peer->handshake.state, HandshakeState::kZeroed);
    EXPECT_EQ(party->peer->handshake.local_index, 0u);
    EXPECT_TRUE(ConstantTimeIsZero(party->peer->handshake.chain_key));
  }

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(OpenTransport(*pair.b.device, SealTransport(*a_keypair, 0, hello)), hello);
  // The first message under next made it current.
  EXPECT_EQ(pair.b.peer->keypairs.Current(), b_keypair);
  EXPECT_EQ(pair.b.peer->keypairs.Next(), nullptr);
  EXPECT_EQ(OpenTransport(*pair.a.device, SealTransport(*b_keypair, 0, {})), Bytes{});
}

TEST(HandshakeTest, TransportReplayWindow) {
  Pair pair;
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> keypair = pair.a.peer->keypairs.Current();
  const Bytes data = {1, 2, 3};
  struct Case {
    const char* name;
    std::uint64_t counter;
    bool accepted;
  };
  const Case cases[] = {
      {"first", 0, true},
      {"replayed", 0, false},
      {"next", 1, true},
      {"jump", 10000, true},
      {"oldest in window", 1872, true},
      {"too old", 1871, false},
      {"replayed jump", 10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenTransport(*pair.b.device, SealTransport(*keypair, c.counter, data)).has_value(),
              c.accepted);
  }
  Bytes tampered = SealTransport(*keypair, 10001, data);
  tampered.back() ^= 1;
  EXPECT_FALSE(OpenTransport(*pair.b.device, tampered));
  // The failed message did not use up its counter.
  EXPECT_TRUE(OpenTransport(*pair.b.device, SealTransport(*keypair, 10001, data)));
}

TEST(HandshakeTest, InitiationRejections) {
  struct Case {
    const char* name;
    void (*spoil)(Pair& pair, MessageInitiation& msg);
  };
  const Case cases[] = {
      {"wrong type", [](Pair&, MessageInitiation& msg) { msg.Type = kMessageResponseType; }},
      {"altered ephemeral", [](Pair&, MessageInitiation& msg) { msg.Ephemeral[3] ^= 1; }},
      {"altered static", [](Pair&, MessageInitiation& msg) { msg.Static[0] ^= 1; }},
      {"altered timestamp", [](Pair&, MessageInitiation& msg) { msg.Timestamp[27] ^= 1; }},
      {"peer not running", [](Pair& pair, MessageInitiation&) { pair.b.peer->is_running = false; }},
      {"unknown peer",
       [](Pair& pair, MessageInitiation&) { DeviceTestPeer::ClearPeerTable(*pair.b.device); }},
      {"low-order ephemeral", [](Pair&, MessageInitiation& msg) { msg.Ephemeral = {}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    MessageInitiation msg = SendInitiation(pair.a);
    c.spoil(pair, msg);
    EXPECT_EQ(pair.b.device->ConsumeMessageInitiation(msg), nullptr);
    EXPECT_EQ(pair.b.peer->handshake.state, HandshakeState::kZeroed);
    EXPECT_EQ(pair.b.peer->handshake.last_timestamp, tai64n::Timestamp{});
  }
}

TEST(HandshakeTest, ReplayAndFloodOfInitiations) {
  const auto start = std::chrono::system_clock::now();
  const auto at = [&](int slot) {
    return tai64n::FromTime(start + slot * std::chrono::milliseconds(17));
  };
  const auto initiation = [](Pair& pair, const tai64n::Timestamp& ts) {
    auto msg =
        DeviceTestPeer::CreateInitiation(*pair.a.device, pair.a.peer, MustNewPrivateKey(), ts);
    EXPECT_TRUE(msg.ok());
    return *msg;
  };

  {
    SCOPED_TRACE("equal timestamp is a replay");
    Pair pair;
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(initiation(pair, at(0))));
    SkipFloodWindow(*pair.b.peer);
    const tai64n::Timestamp same_slot = tai64n::FromTime(start);
    EXPECT_EQ(pair.b.device->ConsumeMessageInitiation(initiation(pair, same_slot)), nullptr);
    EXPECT_THAT(pair.b.log.Lines(), ElementsAre(pair.b.peer->String() +
                                                " - ConsumeMessageInitiation: handshake replay @ " +
                                                same_slot.String()));
    EXPECT_TRUE(pair.b.device->ConsumeMessageInitiation(initiation(pair, at(2))));
  }
  {
    SCOPED_TRACE("second initiation within 20 ms is a flood");
    Pair pair;
    // Both made first, so that only one consumption lies between the two checks.
    const MessageInitiation first = initiation(pair, at(0));
    const MessageInitiation second = initiation(pair, at(2));
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(first));
    const Clock::time_point consumed = pair.b.peer->handshake.last_initiation_consumption;
    EXPECT_EQ(pair.b.device->ConsumeMessageInitiation(second), nullptr);
    EXPECT_EQ(pair.b.peer->handshake.last_initiation_consumption, consumed);
    EXPECT_EQ(pair.b.peer->handshake.last_timestamp, at(0));
    EXPECT_THAT(pair.b.log.Lines(), ElementsAre(pair.b.peer->String() +
                                                " - ConsumeMessageInitiation: handshake flood"));
  }
  {
    SCOPED_TRACE("replay is reported before flood");
    Pair pair;
    const MessageInitiation newer = initiation(pair, at(2));
    const MessageInitiation older = initiation(pair, at(0));
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(newer));
    EXPECT_EQ(pair.b.device->ConsumeMessageInitiation(older), nullptr);
    ASSERT_EQ(pair.b.log.Lines().size(), 1u);
    EXPECT_THAT(pair.b.log.Lines()[0], HasSubstr("handshake replay @"));
  }
  {
    SCOPED_TRACE("last_timestamp survives clearing the keys");
    Pair pair;
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(initiation(pair, at(4))));
    pair.b.peer->ZeroAndFlushAll();
    pair.b.peer->ExpireCurrentKeypairs();
    SkipFloodWindow(*pair.b.peer);
    EXPECT_EQ(pair.b.device->ConsumeMessageInitiation(initiation(pair, at(3))), nullptr);
    EXPECT_EQ(pair.b.peer->handshake.last_timestamp, at(4));
  }
}

TEST(HandshakeTest, ResponseRejections) {
  {
    SCOPED_TRACE("response without a consumed initiation");
    Pair pair;
    auto response = pair.b.device->CreateMessageResponse(pair.b.peer);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().Message(), "handshake initiation must be consumed first");
  }
  {
    SCOPED_TRACE("response to an initiation replaced by a newer one");
    Pair pair;
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(SendInitiation(pair.a)));
    const MessageResponse response = SendResponse(pair.b);
    SendInitiation(pair.a);  // deletes the index the response names
    EXPECT_EQ(pair.a.device->ConsumeMessageResponse(response), nullptr);
    EXPECT_EQ(pair.a.peer->handshake.state, HandshakeState::kInitiationCreated);
  }
  {
    SCOPED_TRACE("response whose index already names a keypair");
    Pair pair;
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(SendInitiation(pair.a)));
    const MessageResponse response = SendResponse(pair.b);
    ASSERT_EQ(pair.a.device->ConsumeMessageResponse(response), pair.a.peer);
    ASSERT_TRUE(pair.a.peer->BeginSymmetricSession().ok());
    EXPECT_EQ(pair.a.device->ConsumeMessageResponse(response), nullptr);
  }
  {
    SCOPED_TRACE("altered response");
    Pair pair;
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(SendInitiation(pair.a)));
    MessageResponse response = SendResponse(pair.b);
    response.Empty[0] ^= 1;
    EXPECT_EQ(pair.a.device->ConsumeMessageResponse(response), nullptr);
    EXPECT_EQ(pair.a.peer->handshake.state, HandshakeState::kInitiationCreated);
  }
  {
    SCOPED_TRACE("derivation in a wrong state");
    Pair pair;
    const base::Error err = pair.a.peer->BeginSymmetricSession();
    EXPECT_EQ(err.Message(), "invalid state for keypair derivation: handshakeZeroed");
    SendInitiation(pair.a);
    EXPECT_EQ(pair.a.peer->BeginSymmetricSession().Message(),
              "invalid state for keypair derivation: handshakeInitiationCreated");
  }
}

TEST(HandshakeTest, StateNames) {
  EXPECT_EQ(String(HandshakeState::kZeroed), "handshakeZeroed");
  EXPECT_EQ(String(HandshakeState::kResponseConsumed), "handshakeResponseConsumed");
  EXPECT_EQ(String(static_cast<HandshakeState>(7)), "Handshake(UNKNOWN:7)");
}

TEST(HandshakeTest, PresharedKeyMustMatch) {
  NoisePresharedKey psk;
  ASSERT_TRUE(psk.FromHex(std::string(64, 'a')).ok());
  {
    Pair pair;
    pair.a.peer->handshake.preshared_key = psk;
    pair.b.peer->handshake.preshared_key = psk;
    Handshake(pair.a, pair.b);
    EXPECT_TRUE(pair.a.peer->keypairs.Current());
  }
  {
    Pair pair;
    pair.b.peer->handshake.preshared_key = psk;
    ASSERT_TRUE(pair.b.device->ConsumeMessageInitiation(SendInitiation(pair.a)));
    EXPECT_EQ(pair.a.device->ConsumeMessageResponse(SendResponse(pair.b)), nullptr);
  }
}

TEST(HandshakeTest, LowOrderPeerKeyFailsEveryHandshake) {
  testing_util::LogLines log;
  Device device(log.MakeLogger());
  ASSERT_TRUE(device.SetPrivateKey(MustNewPrivateKey()).ok());
  const NoisePublicKey low_order{};  // the point 0
  auto peer = device.NewPeer(low_order);
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(ConstantTimeIsZero((*peer)->handshake.precomputed_static_static));
  auto msg = device.CreateMessageInitiation(*peer);
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Is(ErrInvalidPublicKey));
  EXPECT_EQ(msg.error().Message(), "invalid public key");
}

TEST(KeypairRotationTest, ResponderReplacesUnconfirmedNext) {
  Pair pair;
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> first_next = pair.b.peer->keypairs.Next();
  ForgetLastInitiation(*pair.b.peer);
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> second_next = pair.b.peer->keypairs.Next();
  ASSERT_TRUE(second_next);
  EXPECT_NE(second_next, first_next);
  EXPECT_EQ(pair.b.peer->keypairs.Current(), nullptr);
  EXPECT_EQ(pair.b.device->index_table().Lookup(first_next->local_index).keypair, nullptr);
  // The initiator's previous keypair no longer reaches the responder.
  const std::shared_ptr<Keypair> a_previous = pair.a.peer->keypairs.previous;
  ASSERT_TRUE(a_previous);
  EXPECT_FALSE(OpenTransport(*pair.b.device, SealTransport(*a_previous, 0, {})));
  EXPECT_TRUE(
      OpenTransport(*pair.b.device, SealTransport(*pair.a.peer->keypairs.Current(), 0, {})));
}

TEST(KeypairRotationTest, InitiatorWithNextPresent) {
  Pair pair;
  // b confirms a keypair as responder, then holds a new unconfirmed next.
  Handshake(pair.a, pair.b);
  ASSERT_TRUE(
      OpenTransport(*pair.b.device, SealTransport(*pair.a.peer->keypairs.Current(), 0, {})));
  const std::shared_ptr<Keypair> old_current = pair.b.peer->keypairs.Current();
  ForgetLastInitiation(*pair.b.peer);
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> pending_next = pair.b.peer->keypairs.Next();
  ASSERT_TRUE(pending_next);

  // Meanwhile b initiates itself.
  Handshake(pair.b, pair.a);
  EXPECT_EQ(pair.b.peer->keypairs.Next(), nullptr);
  EXPECT_EQ(pair.b.peer->keypairs.previous, pending_next);
  EXPECT_NE(pair.b.peer->keypairs.Current(), old_current);
  EXPECT_TRUE(pair.b.peer->keypairs.Current()->is_initiator);
  EXPECT_EQ(pair.b.device->index_table().Lookup(old_current->local_index).keypair, nullptr);
  EXPECT_EQ(pair.b.device->index_table().Lookup(pending_next->local_index).keypair, pending_next);
}

TEST(KeypairRotationTest, InitiatorKeepsPreviousAndDropsOlder) {
  Pair pair;
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> first = pair.a.peer->keypairs.Current();
  ForgetLastInitiation(*pair.b.peer);
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> second = pair.a.peer->keypairs.Current();
  EXPECT_EQ(pair.a.peer->keypairs.previous, first);
  ForgetLastInitiation(*pair.b.peer);
  Handshake(pair.a, pair.b);
  EXPECT_EQ(pair.a.peer->keypairs.previous, second);
  EXPECT_EQ(pair.a.device->index_table().Lookup(first->local_index).keypair, nullptr);
  EXPECT_EQ(pair.a.device->index_table().Lookup(second->local_index).keypair, second);
}

TEST(KeypairRotationTest, ReceivedWithKeypairOnlyPromotesNext) {
  Pair pair;
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> next = pair.b.peer->keypairs.Next();
  EXPECT_FALSE(pair.b.peer->ReceivedWithKeypair(nullptr));
  EXPECT_FALSE(pair.a.peer->ReceivedWithKeypair(pair.a.peer->keypairs.Current()));
  EXPECT_TRUE(pair.b.peer->ReceivedWithKeypair(next));
  EXPECT_FALSE(pair.b.peer->ReceivedWithKeypair(next));
  EXPECT_EQ(pair.b.peer->keypairs.Current(), next);
}

TEST(KeypairRotationTest, ZeroAndFlushAllDropsEverything) {
  Pair pair;
  Handshake(pair.a, pair.b);
  ForgetLastInitiation(*pair.b.peer);
  Handshake(pair.a, pair.b);
  SendInitiation(pair.a);  // a handshake in progress as well
  const std::uint32_t pending_index = pair.a.peer->handshake.local_index;
  const std::shared_ptr<Keypair> current = pair.a.peer->keypairs.Current();
  const std::shared_ptr<Keypair> previous = pair.a.peer->keypairs.previous;
  pair.a.peer->ZeroAndFlushAll();
  EXPECT_EQ(pair.a.peer->keypairs.Current(), nullptr);
  EXPECT_EQ(pair.a.peer->keypairs.previous, nullptr);
  EXPECT_EQ(pair.a.peer->handshake.state, HandshakeState::kZeroed);
  for (std::uint32_t index : {pending_index, current->local_index, previous->local_index}) {
    EXPECT_EQ(pair.a.device->index_table().Lookup(index).peer, nullptr);
  }
}

// Handshakes in both directions, key changes and keypair readers at once: every operation must
// stay consistent under the engine's locks (run under ThreadSanitizer).
TEST(HandshakeConcurrencyTest, HandshakesRaceWithKeyChangesAndReaders) {
  Pair pair;
  std::atomic<bool> stop{false};
  const auto handshakes = [&](Party& from, Party& to) {
    for (int i = 0; i < 30; ++i) {
      ForgetLastInitiation(*to.peer);
      auto initiation = from.device->CreateMessageInitiation(from.peer);
      if (!initiation.ok() || !to.device->ConsumeMessageInitiation(*initiation)) continue;
      auto response = to.device->CreateMessageResponse(to.peer);
      if (!response.ok() || !to.peer->BeginSymmetricSession().ok()) continue;
      if (from.device->ConsumeMessageResponse(*response)) {
        static_cast<void>(from.peer->BeginSymmetricSession());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] { handshakes(pair.a, pair.b); });
  threads.emplace_back([&] { handshakes(pair.b, pair.a); });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) static_cast<void>(pair.a.device->SetPrivateKey(pair.a.key));
    pair.a.peer->ExpireCurrentKeypairs();
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (Party* party : {&pair.a, &pair.b}) {
        if (auto current = party->peer->keypairs.Current()) {
          current->send_nonce.fetch_add(1);
          party->device->index_table().Lookup(current->local_index);
        }
        party->peer->ReceivedWithKeypair(party->peer->keypairs.Next());
      }
    }
  });
  threads[0].join();
  threads[1].join();
  threads[2].join();
  stop = true;
  threads[3].join();

  ForgetLastInitiation(*pair.b.peer);
  Handshake(pair.a, pair.b);
  EXPECT_TRUE(
      OpenTransport(*pair.b.device, SealTransport(*pair.a.peer->keypairs.Current(), 0, {1})));
}

TEST(SetPrivateKeyTest, SameKeyChangesNothing) {
  Pair pair;
  Handshake(pair.a, pair.b);
  ASSERT_TRUE(pair.a.device->SetPrivateKey(pair.a.key).ok());
  EXPECT_EQ(pair.a.peer->keypairs.Current()->send_nonce.load(), 0u);
}

TEST(SetPrivateKeyTest, NewKeyExpiresKeypairsAndAllowsAnInitiation) {
  Pair pair;
  Handshake(pair.a, pair.b);
  const std::shared_ptr<Keypair> keypair = pair.a.peer->keypairs.Current();
  SendInitiation(pair.a);
  const std::uint32_t pending_index = pair.a.peer->handshake.local_index;
  const NoisePrivateKey new_key = MustNewPrivateKey();
  ASSERT_TRUE(pair.a.device->SetPrivateKey(new_key).ok());

  EXPECT_EQ(keypair->send_nonce.load(), kRejectAfterMessages);
  EXPECT_EQ(pair.a.peer->keypairs.Current(), keypair);  // still accepts received messages
  EXPECT_EQ(pair.a.peer->handshake.state, HandshakeState::kZeroed);
  EXPECT_EQ(pair.a.device->index_table().Lookup(pending_index).peer, nullptr);
  EXPECT_LE(pair.a.peer->handshake.last_sent_handshake, Clock::now() - std::chrono::seconds(6));
  EXPECT_TRUE(DeviceTestPeer::PublicKey(*pair.a.device).Equals(new_key.PublicKey()));

  // b still knows the old key: a's new initiation fails there until b learns the new one.
  EXPECT_EQ(pair.b.device->ConsumeMessageInitiation(SendInitiation(pair.a)), nullptr);
  DeviceTestPeer::ClearPeerTable(*pair.b.device);
  pair.b.peer = pair.b.device->NewPeer(new_key.PublicKey()).value();
  pair.b.peer->is_running = true;
  Handshake(pair.a, pair.b);
}

TEST(SetPrivateKeyTest, PeerWithTheNewPublicKeyIsRemoved) {
  Pair pair;
  const NoisePrivateKey other = MustNewPrivateKey();
  auto kept = pair.a.device->NewPeer(other.PublicKey());
  ASSERT_TRUE(kept.ok());
  // a takes b's key: the peer for b's public key would be a itself.
  ASSERT_TRUE(pair.a.device->SetPrivateKey(pair.b.key).ok());
  EXPECT_EQ(pair.a.device->LookupPeer(pair.b.key.PublicKey()), nullptr);
  EXPECT_EQ(pair.a.device->LookupPeer(other.PublicKey()), *kept);
  KeyBytes want;
  ASSERT_TRUE(pair.b.key.SharedSecret(other.PublicKey(), want).ok());
  EXPECT_EQ((*kept)->handshake.precomputed_static_static, want);
}

TEST(NewPeerTest, RejectsDuplicatesAndNamesPeers) {
  Pair pair;
  auto again = pair.a.device->NewPeer(pair.b.key.PublicKey());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "adding existing peer");

  NoisePublicKey pk;
  ASSERT_TRUE(pk.FromHex("f928d4f6c1b86c12f2562c10b07c555c5c57fd00f59e90c8d8d88767271cbf7c").ok());
  auto peer = pair.a.device->NewPeer(pk);
  ASSERT_TRUE(peer.ok());
  // base64 "+SjU9sG4bBLyViwQsHxVXFxX/QD1npDI2NiHZyccv3w="
  EXPECT_EQ((*peer)->String(), "peer(+SjU…cv3w)");
}

}  // namespace
}  // namespace cv::wireguard::device
