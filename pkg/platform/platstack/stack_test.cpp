#include "pkg/platform/platstack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "logging/test_capture.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platstack/stack_testing.h"

namespace cv::platstack {
namespace {

using plattun::DispositionConsumed;
using plattun::DispositionContinue;
using plattun::DispositionDrop;
using plattun::kDirectionInbound;
using plattun::kDirectionOutbound;
using testing::Bytes;
using testing::IPv4Packet;
using testing::TCPSegment;
namespace pb = platpacket::testing;

constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;
constexpr std::uint8_t kPSH = platpacket::kTCPFlagPSH;
constexpr std::uint8_t kRST = platpacket::kTCPFlagRST;

const base::Time kNow{};

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

platpacket::Packet Parse(const Bytes& bytes) {
  base::Result<platpacket::Packet> parsed = platpacket::ParsePacket(bytes);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : platpacket::Packet{};
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::shared_ptr<Stack>> made = New(1280, {}, learned_flow_limit_);
    ASSERT_TRUE(made.ok());
    stack_ = made.value();
    ASSERT_FALSE(stack_->AttachLocalPacketInjector(injector_));
    ASSERT_FALSE(stack_->SetLocalPrefixes(
        {base::MustParsePrefix("100.100.0.53/32"), base::MustParsePrefix("100.64.0.5/24")}));
  }
  void TearDown() override { stack_->Close().IgnoreError(); }

  plattun::Disposition Offer(Direction direction, const Bytes& packet) {
    return stack_->ProcessLocalTunnelPacket(direction, packet, kNow);
  }

  // The next packet the stack sends, parsed, with its direction.
  std::pair<std::string, Bytes> NextSent() {
    std::optional<testing::SentPacket> sent = injector_->Next();
    if (!sent) {
      ADD_FAILURE() << "the stack sent nothing";
      return {};
    }
    return {sent->direction, sent->bytes};
  }

  // Completes a handshake from peer:port to the listener at local:21820, the peer's packets
  // arriving in direction; returns the peer's next sequence number and the stack's.
  std::pair<std::uint32_t, std::uint32_t> Handshake(Direction direction, std::uint16_t port) {
    const std::uint32_t peer_seq = 1000;
    EXPECT_EQ(Offer(direction, IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                          TCPSegment(port, 21820, kSYN, peer_seq, 0))),
              DispositionConsumed);
    auto [sent_direction, syn_ack] = NextSent();
    EXPECT_EQ(sent_direction, OppositeDirection(direction));
    const platpacket::Packet parsed = Parse(syn_ack);
    EXPECT_EQ(parsed.tcp_flags & (kSYN | kACK), kSYN | kACK);
    const std::uint32_t stack_seq = testing::BE32(parsed.transport, 4) + 1;
    EXPECT_EQ(Offer(direction, IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                          TCPSegment(port, 21820, kACK, peer_seq + 1, stack_seq))),
              DispositionConsumed);
    return {peer_seq + 1, stack_seq};
  }

  std::size_t learned_flow_limit_ = kLearnedFlowLimit;
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<testing::RecordingInjector> injector_ =
      std::make_shared<testing::RecordingInjector>();
};

// A stack whose flow table holds only a few learned flows.
class SmallFlowTableTest : public StackTest {
 protected:
  SmallFlowTableTest() { learned_flow_limit_ = 4; }
};

TEST(StackNew, LinkMTU) {
  struct Case {
    int mtu;
    std::uint32_t want;
  };
  for (const Case& c : {Case{0, 65535}, Case{-1, 65535}, Case{1420, 1420}, Case{70000, 65535}}) {
    SCOPED_TRACE(c.mtu);
    base::Result<std::shared_ptr<Stack>> stack = New(c.mtu);
    ASSERT_TRUE(stack.ok());
    EXPECT_EQ(stack.value()->LinkMTU(), c.want);
  }
}

TEST_F(StackTest, IdleStackTakesNothing) {
  EXPECT_EQ(Offer(kDirectionOutbound,
                  IPv4Packet("100.64.0.1", "100.100.0.53", 6, TCPSegment(40000, 53, kSYN, 1, 0))),
            DispositionContinue);
  EXPECT_EQ(injector_->Pending(), 0u);
}

TEST_F(StackTest, HostQueryToOutboundOnlyListenerIsAnsweredInbound) {
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionOutbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  EXPECT_EQ(Offer(kDirectionOutbound, IPv4Packet("100.64.0.1", "100.100.0.53", 17,
                                                 pb::UDP(40000, 53, ToBytes("query")))),
            DispositionConsumed);
  std::array<std::uint8_t, 64> buf{};
  base::Result<Datagram> got = dns.value()->ReadFrom(base::Background(), buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.value().size), "query");
  EXPECT_EQ(got.value().from, base::MustParseAddrPort("100.64.0.1:40000"));

  ASSERT_TRUE(dns.value()->WriteTo({}, ToBytes("answer"), got.value().from).ok());
  auto [direction, answer] = NextSent();
  EXPECT_EQ(direction, kDirectionInbound);
  const platpacket::Packet parsed = Parse(answer);
  EXPECT_EQ(parsed.src, base::MustParseAddr("100.100.0.53"));
  EXPECT_EQ(parsed.src_port, 53);
  EXPECT_EQ(parsed.dst, base::MustParseAddr("100.64.0.1"));
  EXPECT_EQ(parsed.dst_port, 40000);

  // The same query from a peer is not the listener's business.
  EXPECT_EQ(Offer(kDirectionInbound, IPv4Packet("100.64.0.1", "100.100.0.53", 17,
                                                pb::UDP(40001, 53, ToBytes("query")))),
            DispositionContinue);
}

// The port is read after the header's options, not at a fixed offset.
TEST_F(StackTest, QueryWithIPv4OptionsIsTaken) {
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionOutbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  Bytes packet = pb::IPv4("100.64.0.1", "100.100.0.53", 17, pb::UDP(40000, 53, ToBytes("query")));
  const Bytes options = {1, 1, 1, 0};  // three no-operations and the end of the list
  packet.insert(packet.begin() + 20, options.begin(), options.end());
  packet[0] = 0x46;
  pb::PutBE16(packet, 2, static_cast<std::uint16_t>(packet.size()));
  ASSERT_EQ(Offer(kDirectionOutbound, testing::WithChecksums(packet)), DispositionConsumed);
  std::array<std::uint8_t, 64> buf{};
  base::Result<Datagram> got = dns.value()->ReadFrom(base::Background(), buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.value().size), "query");
}

// Datagrams waiting are read together, each whole; replies written together reach the device
// in one call, in order, while one that cannot go out fails alone.
TEST_F(StackTest, DatagramBatchesAreReadWholeAndSentInOneDeviceCall) {
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionOutbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  const Bytes big(3000, 'x');
  for (std::uint16_t port : {40000, 40001, 40002}) {
    const Bytes payload = port == 40001 ? big : ToBytes("q" + std::to_string(port));
    ASSERT_EQ(Offer(kDirectionOutbound,
                    IPv4Packet("100.64.0.1", "100.100.0.53", 17, pb::UDP(port, 53, payload))),
              DispositionConsumed);
  }
  std::vector<OwnedDatagram> got;
  ASSERT_FALSE(dns.value()->ReadBatchFrom(base::Background(), got, 2));
  ASSERT_FALSE(dns.value()->ReadBatchFrom(base::Background(), got, 8));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, ToBytes("q40000"));
  EXPECT_EQ(got[1].bytes, big);
  EXPECT_EQ(got[2].bytes, ToBytes("q40002"));
  EXPECT_EQ(got[2].from, base::MustParseAddrPort("100.64.0.1:40002"));

  // Named, so that the datagrams' spans outlive the array's initialisation.
  const Bytes a = ToBytes("a0"), b = ToBytes("a2"), too_long(70000, 'y'), lost = ToBytes("lost");
  const OutgoingDatagram replies[] = {
      {a, got[0].from},
      {too_long, got[1].from},
      {lost, base::MustParseAddrPort("100.64.0.99:1")},  // no flow, no direction
      {b, got[2].from},
  };
  const int calls = injector_->BatchCalls();
  const base::Error err = dns.value()->WriteBatchTo(base::Background(), replies);
  EXPECT_EQ(err.Message(), "message too long");
  EXPECT_EQ(injector_->BatchCalls(), calls + 1);
  for (const auto& [port, text] : {std::pair<int, std::string>{40000, "a0"}, {40002, "a2"}}) {
    auto [direction, packet] = NextSent();
    EXPECT_EQ(direction, kDirectionInbound);
    const platpacket::Packet parsed = Parse(packet);
    EXPECT_EQ(parsed.dst_port, port);
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), ToBytes(text));
  }
  EXPECT_EQ(injector_->Pending(), 0u);

  // Closed, neither reads nor writes.
  ASSERT_FALSE(dns.value()->Close());
  EXPECT_TRUE(dns.value()->ReadBatchFrom(base::Background(), got, 8).Is(ErrClosed));
  EXPECT_TRUE(dns.value()->WriteBatchTo(base::Background(), replies).Is(ErrClosed));
}

// A datagram wakes one of the readers waiting on a socket; whichever way the wake-ups fall,
// every datagram is read exactly once and none is left queued while a reader waits (a lost
// wake-up leaves the count short and the test hanging).
TEST_F(StackTest, ReadersWaitingTogetherReadEveryDatagramOnce) {
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionOutbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  constexpr std::size_t kReaders = 4;
  constexpr std::uint16_t kDatagrams = 400;
  std::mutex mu;
  std::condition_variable all_read;
  std::vector<std::uint16_t> ports;
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, batch = i % 2 == 0 ? std::size_t{1} : std::size_t{3}] {
      std::vector<OwnedDatagram> got;
      while (!dns.value()->ReadBatchFrom(base::Background(), got, batch)) {
        std::lock_guard lock(mu);
        for (const OwnedDatagram& d : got) ports.push_back(d.from.Port());
        got.clear();
        if (ports.size() >= kDatagrams) all_read.notify_all();
      }
    });
  }
  for (std::uint16_t i = 0; i < kDatagrams; ++i) {
    const auto port = static_cast<std::uint16_t>(40000 + i);
    EXPECT_EQ(Offer(kDirectionOutbound,
                    IPv4Packet("100.64.0.1", "100.100.0.53", 17, pb::UDP(port, 53, ToBytes("q")))),
              DispositionConsumed);
  }
  {
    std::unique_lock lock(mu);
    all_read.wait(lock, [&] { return ports.size() >= kDatagrams; });
  }
  ASSERT_FALSE(dns.value()->Close());  // ends every reader
  for (std::thread& t : readers) t.join();
  std::sort(ports.begin(), ports.end());
  ASSERT_EQ(ports.size(), kDatagrams);
  for (std::uint16_t i = 0; i < kDatagrams; ++i) EXPECT_EQ(ports[i], 40000 + i);
}

TEST_F(StackTest, HostSharingTheNodeAddressGetsItsConnectionAnswered) {
  // The host's adapter carries the node's address, which the stack holds too; the answer to
  // the host's connection must still leave towards the host instead of looping inside lwIP.
  base::Result<std::unique_ptr<Listener>> dns =
      stack_->ListenTCP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionOutbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  EXPECT_EQ(Offer(kDirectionOutbound, IPv4Packet("100.64.0.5", "100.100.0.53", 6,
                                                 TCPSegment(40000, 53, kSYN, 1000, 0))),
            DispositionConsumed);
  ASSERT_EQ(injector_->Pending(), 1u);  // lwIP answers a SYN at once
  auto [direction, syn_ack] = NextSent();
  EXPECT_EQ(direction, kDirectionInbound);
  const platpacket::Packet parsed = Parse(syn_ack);
  EXPECT_EQ(parsed.tcp_flags & (kSYN | kACK), kSYN | kACK);
  EXPECT_EQ(parsed.src, base::MustParseAddr("100.100.0.53"));
  EXPECT_EQ(parsed.dst, base::MustParseAddr("100.64.0.5"));
  EXPECT_EQ(parsed.dst_port, 40000);

  // The service address goes and comes back as a new netif: the listener answers through it.
  ASSERT_FALSE(stack_->SetLocalPrefixes({base::MustParsePrefix("100.64.0.5/24")}));
  ASSERT_FALSE(stack_->SetLocalPrefixes(
      {base::MustParsePrefix("100.100.0.53/32"), base::MustParsePrefix("100.64.0.5/24")}));
  while (injector_->Pending() > 0) (void)NextSent();  // the reset of the dropped connection
  EXPECT_EQ(Offer(kDirectionOutbound, IPv4Packet("100.64.0.5", "100.100.0.53", 6,
                                                 TCPSegment(40001, 53, kSYN, 2000, 0))),
            DispositionConsumed);
  ASSERT_EQ(injector_->Pending(), 1u);
  EXPECT_EQ(Parse(NextSent().second).dst_port, 40001);
}

TEST_F(StackTest, PacketsWithoutSocketOrShapePassUnanswered) {
  base::Result<std::unique_ptr<PacketConn>> dns = stack_->ListenUDP(
      {}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionInbound, kDirectionOutbound});
  ASSERT_TRUE(dns.ok());
  const Bytes udp = IPv4Packet("100.64.0.1", "100.100.0.53", 17, pb::UDP(40000, 53));
  Bytes version5 = udp;
  version5[0] = 0x55;
  Bytes later_fragment = udp;
  later_fragment[7] = 1;  // at offset 8: what looks like its ports is data
  later_fragment = testing::WithChecksums(later_fragment);
  struct Case {
    const char* name;
    Direction direction;
    Bytes packet;
  };
  const Case cases[] = {
      {"udp port without socket", kDirectionInbound,
       IPv4Packet("100.64.0.1", "100.100.0.53", 17, pb::UDP(40000, 54))},
      {"tcp syn without listener", kDirectionInbound,
       IPv4Packet("100.64.0.1", "100.100.0.53", 6, TCPSegment(40000, 53, kSYN, 1, 0))},
      {"tcp syn to the tunnel address", kDirectionInbound,
       IPv4Packet("100.64.0.1", "100.64.0.5", 6, TCPSegment(40000, 80, kSYN, 1, 0))},
      {"icmp echo", kDirectionInbound, IPv4Packet("100.64.0.1", "100.100.0.53", 1, pb::Echo(8, 7))},
      {"not a local address", kDirectionInbound,
       IPv4Packet("100.64.0.1", "100.100.0.54", 17, pb::UDP(40000, 53))},
      {"shorter than an IPv4 header", kDirectionInbound, pb::Truncated(udp, 19)},
      {"version 5", kDirectionInbound, version5},
      {"short IPv6 header", kDirectionInbound,
       pb::Truncated(pb::IPv6("fd00::1", "fd00::2", 17, pb::UDP(1, 53)), 39)},
      {"truncated udp header", kDirectionInbound, pb::Truncated(udp, 24)},
      {"later fragment of a datagram to the port", kDirectionInbound, later_fragment},
      {"unknown direction", "sideways", udp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Offer(c.direction, c.packet), DispositionContinue);
  }
  EXPECT_EQ(injector_->Pending(), 0u) << "the stack answered a packet it did not take";
}

TEST_F(StackTest, ListenChecksAddressPortAndDirections) {
  struct Case {
    const char* name;
    std::string address;
    std::vector<Direction> directions;
    const char* want_error;
  };
  const Case cases[] = {
      {"below the NAT range", "100.64.0.5:21999", {kDirectionInbound}, nullptr},
      {"above the NAT range", "100.64.0.5:32768", {kDirectionInbound}, nullptr},
      {"NAT range start",
       "100.64.0.5:22000",
       {kDirectionInbound},
       "TCP listen address 100.64.0.5:22000 uses tunnel NAT reserved port range"},
      {"NAT range end",
       "100.64.0.5:32767",
       {kDirectionInbound},
       "TCP listen address 100.64.0.5:32767 uses tunnel NAT reserved port range"},
      {"IPv6 in the NAT range", "[fd00::5]:22000", {kDirectionInbound}, nullptr},
      {"no direction", "100.64.0.5:80", {}, "at least one receive direction is required"},
      {"unknown direction", "100.64.0.5:80", {"up"}, "invalid receive direction \"up\""},
      {"invalid address", "", {kDirectionInbound}, "invalid TCP listen address invalid AddrPort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::AddrPort address =
        c.address.empty() ? base::AddrPort() : base::MustParseAddrPort(c.address);
    base::Result<std::unique_ptr<Listener>> listener = stack_->ListenTCP({}, address, c.directions);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(listener.ok());
      EXPECT_EQ(listener.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(listener.ok()) << listener.error().Message();
      EXPECT_FALSE(listener.value()->Close());
      EXPECT_TRUE(base::Is(listener.value()->Close(), ErrClosed));
    }
  }
  base::Result<std::unique_ptr<PacketConn>> udp =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.64.0.5:22000"), {kDirectionInbound});
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().Message(),
            "UDP listen address 100.64.0.5:22000 uses tunnel NAT reserved port range");
}

TEST_F(StackTest, DialChecksItsArguments) {
  const base::AddrPort peer = base::MustParseAddrPort("100.64.0.9:21820");
  const base::Addr local = base::MustParseAddr("100.64.0.5");
  base::Result<std::unique_ptr<Conn>> tcp = stack_->DialTCP({}, local, peer, "both");
  ASSERT_FALSE(tcp.ok());
  EXPECT_EQ(tcp.error().Message(), "invalid TCP dial direction \"both\"");
  base::Result<std::unique_ptr<Conn>> udp =
      stack_->DialUDP({}, base::Addr(), peer, kDirectionOutbound);
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().Message(), "invalid local UDP address invalid IP");
  base::Result<std::unique_ptr<Conn>> remote = stack_->DialTCP({}, local, {}, kDirectionOutbound);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().Message(), "invalid remote TCP address invalid AddrPort");
  // Nothing was registered: the stack is still idle.
  EXPECT_EQ(Offer(kDirectionInbound, IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                                TCPSegment(21820, 20000, kSYN | kACK, 1, 1))),
            DispositionContinue);
}

TEST_F(StackTest, InboundOnlyListenerServesPeersAndIgnoresTheHost) {
  base::Result<std::unique_ptr<Listener>> listener =
      stack_->ListenTCP({}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound});
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(Offer(kDirectionOutbound, IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                                 TCPSegment(40000, 21820, kSYN, 1000, 0))),
            DispositionContinue);
  auto [peer_seq, stack_seq] = Handshake(kDirectionInbound, 40000);
  base::Result<std::unique_ptr<Conn>> conn = listener.value()->Accept(base::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(conn.value()->RemoteAddr(), base::MustParseAddrPort("100.64.0.9:40000"));

  EXPECT_EQ(Offer(kDirectionInbound, IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                                TCPSegment(40000, 21820, kACK | kPSH, peer_seq,
                                                           stack_seq, ToBytes("hello")))),
            DispositionConsumed);
  std::array<std::uint8_t, 16> buf{};
  base::Result<std::size_t> read = conn.value()->Read(base::Background(), buf);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + read.value()), "hello");

  ASSERT_TRUE(conn.value()->Write(base::Background(), ToBytes("world")).ok());
  for (;;) {  // an ACK of "hello" may come first
    auto [direction, sent] = NextSent();
    EXPECT_EQ(direction, kDirectionOutbound);
    if (sent.empty() || Parse(sent).payload.size() > 0) {
      EXPECT_EQ(std::string(Parse(sent).payload.begin(), Parse(sent).payload.end()), "world");
      break;
    }
  }
  EXPECT_FALSE(conn.value()->Close());
  EXPECT_FALSE(conn.value()->Close());
  // The closing handshake still finds its direction: the FIN leaves towards the peer.
  auto [fin_direction, fin] = NextSent();
  EXPECT_EQ(fin_direction, kDirectionOutbound);
  EXPECT_NE(Parse(fin).tcp_flags & platpacket::kTCPFlagFIN, 0);
}

TEST_F(StackTest, FirstPacketFixesTheFlowOfATwoSidedListener) {
  base::Result<std::unique_ptr<Listener>> listener = stack_->ListenTCP(
      {}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound, kDirectionOutbound});
  ASSERT_TRUE(listener.ok());
  auto [peer_seq, stack_seq] = Handshake(kDirectionOutbound, 40001);
  EXPECT_EQ(Offer(kDirectionInbound,
                  IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                             TCPSegment(40001, 21820, kACK, peer_seq, stack_seq, ToBytes("x")))),
            DispositionContinue);
  EXPECT_EQ(Offer(kDirectionOutbound,
                  IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                             TCPSegment(40001, 21820, kACK, peer_seq, stack_seq, ToBytes("x")))),
            DispositionConsumed);
}

TEST_F(StackTest, ClosingAListenerLetsGoOfTheConnectionsNobodyAccepted) {
  std::uint16_t port = 40000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    base::Result<std::unique_ptr<Listener>> listener =
        stack_->ListenTCP({}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound});
    ASSERT_TRUE(listener.ok());
    for (std::size_t i = 0; i < kAcceptBacklog; ++i) Handshake(kDirectionInbound, port++);
    EXPECT_EQ(stack_->FlowDirectionCount(), kAcceptBacklog);
    EXPECT_FALSE(listener.value()->Close());
    // Each waiting connection is reset towards its peer, then its flow goes.
    ASSERT_EQ(injector_->Pending(), kAcceptBacklog);
    for (std::size_t i = 0; i < kAcceptBacklog; ++i) {
      auto [direction, reset] = NextSent();
      EXPECT_EQ(direction, kDirectionOutbound);
      EXPECT_NE(Parse(reset).tcp_flags & kRST, 0);
    }
    EXPECT_EQ(stack_->FlowDirectionCount(), 0u);
  }
}

TEST_F(SmallFlowTableTest, FloodIsRefusedWhileAPendingQueryWaitsForItsAnswer) {
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionInbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  EXPECT_EQ(Offer(kDirectionInbound, IPv4Packet("100.64.0.1", "100.100.0.53", 17,
                                                pb::UDP(40000, 53, ToBytes("pending")))),
            DispositionConsumed);
  std::array<std::uint8_t, 64> buf{};
  base::Result<Datagram> pending = dns.value()->ReadFrom(base::Background(), buf);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();

  // Queries from other ports fill the table; the flows beyond are refused, their packets dropped.
  for (std::uint16_t port = 50000; port < 50010; ++port) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Offer(kDirectionInbound, IPv4Packet("100.64.0.2", "100.100.0.53", 17,
                                                  pb::UDP(port, 53, ToBytes("flood")))),
              port < 50003 ? DispositionConsumed : DispositionDrop);
  }
  EXPECT_EQ(stack_->RefusedFlowPackets(), 7u);
  EXPECT_EQ(stack_->FlowDirectionCount(), 4u);

  // The pending query's answer still leaves towards its peer.
  ASSERT_TRUE(dns.value()->WriteTo({}, ToBytes("answer"), pending.value().from).ok());
  auto [direction, answer] = NextSent();
  EXPECT_EQ(direction, kDirectionOutbound);
  EXPECT_EQ(Parse(answer).dst_port, 40000);
}

TEST_F(SmallFlowTableTest, OwnDialConnectsWhileTheTableIsFull) {
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.100.0.53:53"), {kDirectionInbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  for (std::uint16_t port = 50000; port < 50005; ++port) {
    Offer(kDirectionInbound, IPv4Packet("100.64.0.2", "100.100.0.53", 17, pb::UDP(port, 53)));
  }
  ASSERT_EQ(stack_->RefusedFlowPackets(), 1u);

  auto dialled = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    return stack_->DialTCP(ctx, base::MustParseAddr("100.64.0.5"),
                           base::MustParseAddrPort("100.64.0.9:21820"), kDirectionOutbound);
  });
  auto [direction, syn] = NextSent();
  EXPECT_EQ(direction, kDirectionOutbound);
  const platpacket::Packet parsed = Parse(syn);
  EXPECT_EQ(
      Offer(kDirectionInbound, IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                          TCPSegment(21820, parsed.src_port, kSYN | kACK, 5000,
                                                     testing::BE32(parsed.transport, 4) + 1))),
      DispositionConsumed);
  base::Result<std::unique_ptr<Conn>> conn = dialled.get();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
}

TEST_F(StackTest, OutboundDialLeavesTowardsPeersAndTakesOnlyTheirAnswer) {
  const base::AddrPort peer = base::MustParseAddrPort("100.64.0.9:21820");
  auto dialled = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    return stack_->DialTCP(ctx, base::MustParseAddr("100.64.0.5"), peer, kDirectionOutbound);
  });
  auto [direction, syn] = NextSent();
  EXPECT_EQ(direction, kDirectionOutbound);
  const platpacket::Packet parsed = Parse(syn);
  EXPECT_GE(parsed.src_port, 20000);
  EXPECT_LE(parsed.src_port, 20999);
  const Bytes syn_ack = IPv4Packet("100.64.0.9", "100.64.0.5", 6,
                                   TCPSegment(21820, parsed.src_port, kSYN | kACK, 5000,
                                              testing::BE32(parsed.transport, 4) + 1));
  EXPECT_EQ(Offer(kDirectionOutbound, syn_ack), DispositionContinue);
  EXPECT_EQ(Offer(kDirectionInbound, syn_ack), DispositionConsumed);
  base::Result<std::unique_ptr<Conn>> conn = dialled.get();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(conn.value()->LocalAddr().Port(), parsed.src_port);
  EXPECT_EQ(conn.value()->RemoteAddr(), peer);
  auto [ack_direction, ack] = NextSent();
  EXPECT_EQ(ack_direction, kDirectionOutbound);
}

TEST_F(StackTest, DialEndsWithItsContext) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  base::Result<std::unique_ptr<Conn>> conn =
      stack_->DialTCP(ctx, base::MustParseAddr("100.64.0.5"),
                      base::MustParseAddrPort("100.64.0.9:21820"), kDirectionOutbound);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::DeadlineExceeded));
  EXPECT_EQ(conn.error().Message(),
            "platstack dial tcp 100.64.0.5 -> 100.64.0.9:21820: context deadline exceeded");
}

TEST_F(StackTest, DialledDatagramsRoundTripUntilClosed) {
  base::Result<std::unique_ptr<Conn>> conn =
      stack_->DialUDP({}, base::MustParseAddr("100.64.0.5"),
                      base::MustParseAddrPort("100.64.0.9:53"), kDirectionOutbound);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE(conn.value()->Write({}, ToBytes("q")).ok());
  auto [direction, query] = NextSent();
  EXPECT_EQ(direction, kDirectionOutbound);
  const std::uint16_t port = Parse(query).src_port;
  EXPECT_EQ(port, conn.value()->LocalAddr().Port());
  const Bytes answer = IPv4Packet("100.64.0.9", "100.64.0.5", 17, pb::UDP(53, port, ToBytes("a")));
  EXPECT_EQ(Offer(kDirectionOutbound, answer), DispositionContinue);
  EXPECT_EQ(Offer(kDirectionInbound, answer), DispositionConsumed);
  std::array<std::uint8_t, 8> buf{};
  base::Result<std::size_t> read = conn.value()->Read(base::Background(), buf);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), 1u);
  EXPECT_FALSE(conn.value()->Close());
  EXPECT_EQ(Offer(kDirectionInbound, answer), DispositionContinue);
}

TEST_F(StackTest, IPv6QueryIsAnswered) {
  ASSERT_FALSE(stack_->SetLocalPrefixes({base::MustParsePrefix("fd00::5/64")}));
  base::Result<std::unique_ptr<PacketConn>> dns =
      stack_->ListenUDP({}, base::MustParseAddrPort("[fd00::5]:22000"), {kDirectionInbound});
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  const Bytes query = testing::WithChecksums(
      pb::IPv6("fd00::9", "fd00::5", 17, pb::UDP(40000, 22000, ToBytes("q"))));
  EXPECT_EQ(Offer(kDirectionInbound, testing::WithChecksums(pb::IPv6("fd00::9", "fd00::5", 17,
                                                                     pb::UDP(40000, 22001)))),
            DispositionContinue);
  EXPECT_EQ(Offer(kDirectionInbound, query), DispositionConsumed);
  std::array<std::uint8_t, 8> buf{};
  base::Result<Datagram> got = dns.value()->ReadFrom(base::Background(), buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got.value().from, base::MustParseAddrPort("[fd00::9]:40000"));
  ASSERT_TRUE(dns.value()->WriteTo({}, ToBytes("a"), got.value().from).ok());
  auto [direction, answer] = NextSent();
  EXPECT_EQ(direction, kDirectionOutbound);
  EXPECT_EQ(Parse(answer).src, base::MustParseAddr("fd00::5"));
}

TEST_F(StackTest, SetLocalPrefixesFollowsTheList) {
  base::Result<std::unique_ptr<PacketConn>> any =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.64.0.5:53"), {kDirectionInbound});
  ASSERT_TRUE(any.ok());
  const Bytes query = IPv4Packet("100.64.0.9", "100.64.0.5", 17, pb::UDP(40000, 53));
  EXPECT_EQ(Offer(kDirectionInbound, query), DispositionConsumed);
  // The same list again, a new length and an invalid entry: the address stays local.
  ASSERT_FALSE(stack_->SetLocalPrefixes({base::MustParsePrefix("100.100.0.53/32"),
                                         base::MustParsePrefix("100.64.0.5/10"), base::Prefix()}));
  EXPECT_EQ(Offer(kDirectionInbound, query), DispositionConsumed);
  ASSERT_FALSE(stack_->SetLocalPrefixes({base::MustParsePrefix("100.100.0.53/32")}));
  EXPECT_EQ(Offer(kDirectionInbound, query), DispositionContinue);
}

TEST_F(StackTest, CloseEndsEverythingOnce) {
  base::Result<std::unique_ptr<Listener>> listener =
      stack_->ListenTCP({}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound});
  ASSERT_TRUE(listener.ok());
  auto accepting =
      std::async(std::launch::async, [&] { return listener.value()->Accept(base::Background()); });
  EXPECT_FALSE(stack_->Close());
  EXPECT_FALSE(stack_->Close());
  base::Result<std::unique_ptr<Conn>> accepted = accepting.get();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(base::Is(accepted.error(), ErrClosed));
  base::Error err = stack_->SetLocalPrefixes({base::MustParsePrefix("100.64.0.5/24")});
  EXPECT_EQ(err.Message(), "use of closed network connection");
  EXPECT_EQ(Offer(kDirectionInbound,
                  IPv4Packet("100.64.0.9", "100.64.0.5", 6, TCPSegment(40000, 21820, kSYN, 1, 0))),
            DispositionContinue);
  base::Result<std::unique_ptr<PacketConn>> udp =
      stack_->ListenUDP({}, base::MustParseAddrPort("100.64.0.5:53"), {kDirectionInbound});
  ASSERT_FALSE(udp.ok());
  EXPECT_TRUE(base::Is(udp.error(), ErrClosed));
}

// Every deactivation closes the stack: an ordinary step, not a warning.
TEST(StackCloseTest, ClosingLogsOnlyAtDebugLevel) {
  logging::test::LogCapture capture;
  capture.Init();
  base::Result<std::shared_ptr<Stack>> made = New(1280, logging::NewLogger("Stack"));
  ASSERT_TRUE(made.ok());
  ASSERT_FALSE(made.value()->Close());
  EXPECT_EQ(capture.Console(), "");
  logging::SetLevel(logging::kDebugLevel);
  made = New(1280, logging::NewLogger("Stack"));
  ASSERT_TRUE(made.ok());
  ASSERT_FALSE(made.value()->Close());
  EXPECT_NE(capture.Console().find("Close() called"), std::string::npos);
  logging::SetLevel(logging::kInfoLevel);
}

}  // namespace
}  // namespace cv::platstack
