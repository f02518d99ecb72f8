// Two nodes, A and B, in namespaces of their own, and the test relay in a third, R:
//
//   A eth0 10.77.1.2/24 <-> R a0 10.77.1.1/24        R b0 10.77.2.1/24 <-> B eth0 10.77.2.2/24
//
// Each node names the relay "relay.lab" through its own hosts file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/relay/relay_lab_testing.h"

namespace cv::relay::testing {
namespace {

constexpr char kSerialA[] = "lab-node-a";
constexpr char kSerialB[] = "lab-node-b";

std::string Pattern(std::size_t size, std::size_t modulus) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % modulus);
  return base::HexLower(bytes);
}

class RelayLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(dir_.ok());
    for (auto [ns, label] : {std::pair{&a_, "rla"}, {&b_, "rlb"}, {&r_, "rlr"}}) {
      auto made = lab::Netns::Create(label);
      ASSERT_TRUE(made.ok()) << made.error().Message();
      *ns = std::move(*made);
    }
    ASSERT_FALSE(a_->AddVeth("eth0", *r_, "a0"));
    ASSERT_FALSE(b_->AddVeth("eth0", *r_, "b0"));
    ASSERT_FALSE(a_->IpBatch({"addr add 10.77.1.2/24 dev eth0", "link set lo up"}));
    ASSERT_FALSE(b_->IpBatch({"addr add 10.77.2.2/24 dev eth0", "link set lo up"}));
    ASSERT_FALSE(r_->IpBatch(
        {"addr add 10.77.1.1/24 dev a0", "addr add 10.77.2.1/24 dev b0", "link set lo up"}));
    ASSERT_FALSE(MakeLabCA(dir_, "ca", {kSerialA, kSerialB}));
    ASSERT_FALSE(WriteText(dir_.File("hosts-a"), "10.77.1.1 relay.lab\n"));
    ASSERT_FALSE(WriteText(dir_.File("hosts-b"), "10.77.2.1 relay.lab\n"));
    auto relay = TestRelay::Start(*r_, dir_);
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    address_a_ = AddressOf(kSerialA);
    address_b_ = AddressOf(kSerialB);
    ASSERT_EQ(address_a_.size(), 44u);
  }
  void TearDown() override {
    // The processes in the namespaces end before them.
    node_a_.reset();
    node_b_.reset();
    relay_.reset();
  }

  std::unique_ptr<lab::Process> StartA(NodeOptions options = {}) {
    options.serial = kSerialA;
    options.hosts = dir_.File("hosts-a");
    auto node = StartNode(*a_, dir_, options);
    EXPECT_TRUE(node.ok()) << node.error().Message();
    return node.ok() ? std::move(*node) : nullptr;
  }
  std::unique_ptr<lab::Process> StartB() {
    auto node = StartNode(*b_, dir_, {.serial = kSerialB, .hosts = dir_.File("hosts-b")});
    EXPECT_TRUE(node.ok()) << node.error().Message();
    return node.ok() ? std::move(*node) : nullptr;
  }
  // Both nodes up, each with a path to the other.
  void StartBoth(NodeOptions a_options = {}) {
    node_a_ = StartA(std::move(a_options));
    node_b_ = StartB();
    ASSERT_TRUE(node_a_ && node_b_);
    ExpectLine(*node_a_, "event up true");
    ExpectLine(*node_b_, "event up true");
    ASSERT_FALSE(node_a_->Send(fmt::format("peer {}", kSerialB)));
    ASSERT_FALSE(node_b_->Send(fmt::format("peer {}", kSerialA)));
    // B drops what comes before its path to A exists.
    ExpectLine(*node_a_, fmt::format("event peer {}", kSerialB));
    ExpectLine(*node_b_, fmt::format("event peer {}", kSerialA));
  }
  // A sends hex to B; B's packet line, or empty.
  std::string SendAToB(const std::string& hex) {
    const std::size_t from_a = node_a_->LineCount();
    const std::size_t from_b = node_b_->LineCount();
    EXPECT_FALSE(node_a_->Send(fmt::format("send {} {}", kSerialB, hex)));
    ExpectLine(*node_a_, "event sent 1", from_a);
    const std::size_t line = ExpectLine(*node_b_, "event packet ", from_b);
    return line < node_b_->LineCount() ? node_b_->Lines()[line] : "";
  }
  base::Json OnlyConnectionOf(const std::string& address) {
    auto conns = relay_->ConnectionsOf(address);
    EXPECT_TRUE(conns.ok());
    EXPECT_EQ(conns.ok() ? conns->size() : 0u, 1u);
    return conns.ok() && conns->size() == 1 ? conns->front() : base::Json::object();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<lab::Netns> a_, b_, r_;
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<lab::Process> node_a_, node_b_;
  std::string address_a_, address_b_;
};

TEST_F(RelayLabTest, DatagramsReachThePeerByteForByteFromTheSendersAddress) {
  StartBoth();
  struct Case {
    std::string name;
    std::string hex;
  };
  const Case cases[] = {
      {"one byte", "00"},
      {"a short text", "68656c6c6f2c2042"},
      {"a full datagram", Pattern(1420, 256)},
      {"the largest datagram", Pattern(2048, 253)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendAToB(c.hex),
              fmt::format("event packet {} {} {}", address_a_, c.hex.size() / 2, c.hex));
  }

  const base::Json conn = OnlyConnectionOf(address_a_);
  EXPECT_EQ(conn.value("path", ""), "/relay/v2");
  EXPECT_EQ(conn.value("certificate", ""), kSerialA);
  EXPECT_EQ(conn["headers"]["X-Corvanet-Node-Relay-Address"], address_a_);
  EXPECT_EQ(conn["headers"]["X-Orbisgate-Node-Relay-Address"], address_a_);
  EXPECT_EQ(conn.value("user_agent", ""), "corvad-relay-lab/1");
  EXPECT_EQ(conn.value("extensions", "x"), "");
  EXPECT_EQ(conn.value("protocols", "x"), "");
}

TEST_F(RelayLabTest, WithoutCertificateTheNodeConnectsUnauthenticatedOnVersionOne) {
  StartBoth({.certificate = false});
  EXPECT_EQ(node_a_->CountLines("Relay traffic of this node is unauthenticated"), 1u);
  const std::string hex = Pattern(64, 256);
  EXPECT_EQ(SendAToB(hex), fmt::format("event packet {} 64 {}", address_a_, hex));
  const base::Json conn = OnlyConnectionOf(address_a_);
  EXPECT_EQ(conn.value("path", ""), "/relay/v1");
  EXPECT_EQ(conn.value("certificate", "x"), "");
  EXPECT_EQ(OnlyConnectionOf(address_b_).value("path", ""), "/relay/v2");
}

TEST_F(RelayLabTest, AnUntrustedRelayCertificateLeavesTheConnectionDropped) {
  ASSERT_FALSE(MakeLabCA(dir_, "other", {}));
  node_a_ = StartA({.ca = "other"});
  ASSERT_TRUE(node_a_);
  const std::size_t warned =
      ExpectLine(*node_a_, "Error connecting to relay server wss://relay.lab/relay/v2: ");
  EXPECT_NE(node_a_->Lines()[warned].find("certificate verify failed"), std::string::npos)
      << node_a_->Lines()[warned];
  ExpectLine(*node_a_, "State Idle -> State Dropped", warned);
  EXPECT_EQ(node_a_->CountLines("event up true"), 0u);
  auto stats = relay_->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["upgrades"], 0);
}

TEST_F(RelayLabTest, OversizeShortAndTextMessagesLeaveTheConnectionUp) {
  StartBoth();
  const base::Json before = OnlyConnectionOf(address_b_);
  const std::size_t from = node_b_->LineCount();
  ASSERT_FALSE(relay_->Fault(
      {{"kind", "oversize"}, {"address", address_b_}, {"source", address_a_}, {"size", 3000}}));
  // The 2968-byte datagram is cut to the 2048-byte buffer.
  auto cut = node_b_->AwaitLine("event packet ", from);
  ASSERT_TRUE(cut.ok()) << node_b_->Output();
  EXPECT_NE(cut->first.find(fmt::format("event packet {} 2048 {}", address_a_, Pattern(2048, 251))),
            std::string::npos);
  ASSERT_FALSE(relay_->Fault({{"kind", "short"}, {"address", address_b_}}));
  ASSERT_FALSE(relay_->Fault({{"kind", "text"}, {"address", address_b_}}));
  EXPECT_EQ(SendAToB("0102"), fmt::format("event packet {} 2 0102", address_a_));
  EXPECT_EQ(node_b_->CountLines("event packet ", from), 2u);
  EXPECT_EQ(node_b_->CountLines("event up false"), 0u);
  EXPECT_EQ(OnlyConnectionOf(address_b_)["id"], before["id"]);
}

TEST_F(RelayLabTest, ARefusedUpgradeLogsItsStatus) {
  ASSERT_FALSE(relay_->Fault({{"kind", "upgrade"}, {"status", 403}}));
  node_a_ = StartA();
  ASSERT_TRUE(node_a_);
  ExpectLine(*node_a_, "Error connecting to relay server wss://relay.lab/relay/v2: ");
  ExpectLine(*node_a_, "(HTTP status: 403)");
  ASSERT_FALSE(relay_->Fault({{"kind", "clear"}}));
  ExpectLine(*node_a_, "event up true");
}

TEST_F(RelayLabTest, AnUpgradePastTheHandshakeLimitFails) {
  ASSERT_FALSE(relay_->Fault({{"kind", "upgrade"}, {"delay", 30}}));
  node_a_ = StartA({.extra = {"--handshake-timeout-ms", "1000"}});
  ASSERT_TRUE(node_a_);
  const std::size_t failed =
      ExpectLine(*node_a_, "Error connecting to relay server wss://relay.lab/relay/v2: ");
  ExpectLine(*node_a_, "State Idle -> State Dropped", failed);
  EXPECT_EQ(node_a_->CountLines("event up true"), 0u);
  ASSERT_FALSE(relay_->Fault({{"kind", "clear"}}));
  ExpectLine(*node_a_, "event up true", failed);
}

TEST_F(RelayLabTest, AStalledRelayIsLeftForANewConnection) {
  node_a_ = StartA();
  ASSERT_TRUE(node_a_);
  ExpectLine(*node_a_, "event up true");
  const base::Json before = OnlyConnectionOf(address_a_);
  ASSERT_FALSE(relay_->Fault({{"kind", "stall"}, {"address", address_a_}}));
  const std::size_t down = ExpectLine(*node_a_, "event up false");
  ExpectLine(*node_a_, "event up true", down);
  // The stalled connection stays open at the relay, which no longer reads it.
  auto conns = relay_->ConnectionsOf(address_a_);
  ASSERT_TRUE(conns.ok());
  ASSERT_EQ(conns->size(), 2u);
  EXPECT_EQ(conns->front()["id"], before["id"]);
  EXPECT_GT(conns->back()["id"], before["id"]);
}

TEST_F(RelayLabTest, WritersKeepReturningWhileTheRelayStalls) {
  StartBoth();
  ASSERT_FALSE(node_b_->Send("quit"));  // A writes to B's address; the relay drops them
  ExpectLine(*node_b_, "event closed");
  ASSERT_FALSE(node_a_->Send(fmt::format("flood {} 4", kSerialB)));
  const std::size_t from = node_a_->LineCount();
  ASSERT_FALSE(relay_->Fault({{"kind", "stall"}, {"address", address_a_}}));
  const std::size_t down = ExpectLine(*node_a_, "event up false", from);
  ExpectLine(*node_a_, "event up true", down);
  ASSERT_FALSE(node_a_->Send("stop"));
  ExpectLine(*node_a_, "event flood ", down);
  EXPECT_EQ(node_a_->CountLines("event write-hung"), 0u) << node_a_->Output();
  EXPECT_EQ(node_a_->CountLines("event up false", from), 1u);
  // One outage: the write deadline, the read and the ping give one "Disconnected" event.
  EXPECT_EQ(node_a_->CountLines("Disconnected (", from), 1u) << node_a_->Output();
  EXPECT_EQ(node_a_->CountLines("Event Disconnected (i/o timeout)", from), 1u);
  EXPECT_EQ(node_a_->CountLines("Connected to relay server", down), 1u);
}

}  // namespace
}  // namespace cv::relay::testing
