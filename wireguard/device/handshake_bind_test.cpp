// The handshake, a cookie reply and a transport message carried over a pair of in-memory binds,
// as the engine's send and receive paths will carry them.
#include <gtest/gtest.h>

#include <vector>

#include "wireguard/conn/memory_bind.h"
#include "wireguard/device/testing_util.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Pair;
using Bytes = std::vector<std::uint8_t>;

struct Datagram {
  Bytes bytes;
  conn::EndpointPtr from;
};

class BindHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (conn::MemoryBind* bind : {binds_.first.get(), binds_.second.get()}) {
      auto opened = bind->Open(0);
      ASSERT_TRUE(opened.ok());
      receivers_.push_back(opened->receive_funcs.at(0));
    }
    to_b_ = binds_.first->ParseEndpoint(binds_.second->LocalAddr().String()).value();
  }
  void TearDown() override {
    static_cast<void>(binds_.first->Close());
    static_cast<void>(binds_.second->Close());
  }

  static void Send(conn::MemoryBind& bind, const conn::EndpointPtr& to,
                   std::span<const std::uint8_t> msg) {
    const std::span<const std::uint8_t> bufs[] = {msg};
    ASSERT_TRUE(bind.Send(bufs, to).ok());
  }

  // The next datagram that side (0: a, 1: b) receives, copied out of the borrowed packet.
  Datagram Receive(int side) {
    conn::BorrowedPacket* slot = nullptr;
    auto count = receivers_[side](std::span(&slot, 1));
    EXPECT_TRUE(count.ok());
    EXPECT_EQ(count.value_or(0), 1u);
    Datagram datagram{Bytes(slot->Bytes().begin(), slot->Bytes().end()), slot->Endpoint()};
    slot->Release();
    return datagram;
  }

  conn::MemoryBindPair binds_ = conn::NewMemoryBindPair();
  std::vector<conn::ReceiveBorrowedFunc> receivers_;
  conn::EndpointPtr to_b_;
  Pair pair_;
};

TEST_F(BindHandshakeTest, CookieReplyThenHandshakeThenTransport) {
  // a initiates; b is under load and answers with a cookie reply instead.
  auto initiation = pair_.a.device->CreateMessageInitiation(pair_.a.peer).value().Marshal();
  pair_.a.peer->cookie_generator.AddMacs(initiation);
  Send(*binds_.first, to_b_, initiation);

  Datagram got = Receive(1);
  ASSERT_EQ(got.bytes.size(), kMessageInitiationSize);
  ASSERT_TRUE(pair_.b.device->cookie_checker().CheckMAC1(got.bytes));
  const Bytes source = got.from->DstToBytes();
  ASSERT_FALSE(pair_.b.device->cookie_checker().CheckMAC2(got.bytes, source));
  MessageInitiation refused;
  ASSERT_TRUE(refused.Unmarshal(got.bytes));
  auto reply = pair_.b.device->cookie_checker().CreateReply(got.bytes, refused.Sender, source);
  ASSERT_TRUE(reply.ok());
  Send(*binds_.second, got.from, reply->Marshal());

  got = Receive(0);
  MessageCookieReply cookie_reply;
  ASSERT_TRUE(cookie_reply.Unmarshal(got.bytes));
  const IndexTableEntry entry = pair_.a.device->index_table().Lookup(cookie_reply.Receiver);
  ASSERT_EQ(entry.peer, pair_.a.peer);
  ASSERT_TRUE(entry.peer->cookie_generator.ConsumeReply(cookie_reply));

  // The retry carries MAC2 and passes the load check.
  initiation = pair_.a.device->CreateMessageInitiation(pair_.a.peer).value().Marshal();
  pair_.a.peer->cookie_generator.AddMacs(initiation);
  Send(*binds_.first, to_b_, initiation);
  got = Receive(1);
  ASSERT_TRUE(pair_.b.device->cookie_checker().CheckMAC1(got.bytes));
  ASSERT_TRUE(pair_.b.device->cookie_checker().CheckMAC2(got.bytes, got.from->DstToBytes()));
  EXPECT_TRUE(DeviceTestPeer::Limiter(*pair_.b.device).Allow(got.from->DstIP()));
  MessageInitiation accepted;
  ASSERT_TRUE(accepted.Unmarshal(got.bytes));
  ASSERT_EQ(pair_.b.device->ConsumeMessageInitiation(accepted), pair_.b.peer);

  auto response = pair_.b.device->CreateMessageResponse(pair_.b.peer).value().Marshal();
  pair_.b.peer->cookie_generator.AddMacs(response);
  ASSERT_TRUE(pair_.b.peer->BeginSymmetricSession().ok());
  Send(*binds_.second, got.from, response);

  got = Receive(0);
  ASSERT_EQ(got.bytes.size(), kMessageResponseSize);
  ASSERT_TRUE(pair_.a.device->cookie_checker().CheckMAC1(got.bytes));
  MessageResponse received;
  ASSERT_TRUE(received.Unmarshal(got.bytes));
  ASSERT_EQ(pair_.a.device->ConsumeMessageResponse(received), pair_.a.peer);
  ASSERT_TRUE(pair_.a.peer->BeginSymmetricSession().ok());

  // A keepalive under the new keys confirms them to the responder.
  const std::shared_ptr<Keypair> sending = pair_.a.peer->keypairs.Current();
  Bytes keepalive(kMessageTransportSize);
  keepalive[0] = kMessageTransportType;
  for (int i = 0; i < 4; ++i)
    keepalive[4 + i] = static_cast<std::uint8_t>(sending->remote_index >> (8 * i));
  const std::uint64_t counter = sending->send_nonce.fetch_add(1);
  sending->send.Seal(std::span(keepalive).subspan(kMessageTransportHeaderSize), counter, {});
  Send(*binds_.first, to_b_, keepalive);

  got = Receive(1);
  std::uint32_t receiver = 0;
  for (int i = 3; i >= 0; --i) receiver = receiver << 8 | got.bytes[4 + i];
  const IndexTableEntry transport = pair_.b.device->index_table().Lookup(receiver);
  ASSERT_TRUE(transport.keypair);
  std::array<std::uint8_t, 0> empty;
  ASSERT_TRUE(transport.keypair->receive.Open(
      empty, counter, std::span(got.bytes).subspan(kMessageTransportHeaderSize)));
  ASSERT_TRUE(transport.keypair->replay_filter.ValidateCounter(counter, kRejectAfterMessages));
  EXPECT_TRUE(transport.peer->ReceivedWithKeypair(transport.keypair));
  EXPECT_EQ(pair_.b.peer->keypairs.Current(), transport.keypair);
  EXPECT_EQ(binds_.first->PacketsOutstanding(), 0u);
  EXPECT_EQ(binds_.second->PacketsOutstanding(), 0u);
}

}  // namespace
}  // namespace cv::wireguard::device
