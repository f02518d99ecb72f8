#include "pkg/runtime/component/wireguard/interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"
#include "tests/testsupport/threads.h"
#include "wireguard/device/peer_event.h"

namespace cv::component::wireguard {
namespace {

namespace wgtypes = ::cv::wireguard::wgtypes;

using testing::KeyOf;

PeerConfig ConfigOf(const std::string& serial, std::uint8_t key,
                    std::vector<std::string> allowed = {"100.64.0.2/32"}) {
  return {.serial = serial,
          .name = "peer " + serial,
          .public_key = KeyOf(key),
          .preshared_key = std::nullopt,
          .allowed_ips = std::move(allowed),
          .persistent_keepalive = std::nullopt};
}

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InterfaceParts parts = engine_.Parts(testing::OpenFakeTransport(paths_));
    parts.clock = clock_;
    iface_ = std::make_unique<Interface>(std::move(parts));
  }
  void TearDown() override { iface_->Close(); }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  datapath::testing::FakePaths paths_;
  testing::EngineRecorder engine_;
  std::unique_ptr<Interface> iface_;
};

TEST_F(InterfaceTest, AllowedAddressesGoToTheEngineAsNetworks) {
  ASSERT_FALSE(iface_->AddOrUpdatePeer(ConfigOf("a", 1, {"10.1.2.3/24", "100.64.0.2/32"})));
  EXPECT_EQ(engine_.LastAllowedIPs(KeyOf(1)),
            (std::vector<std::string>{"10.1.2.0/24", "100.64.0.2/32"}));
  // No keepalive switches the engine's keepalive off.
  EXPECT_EQ(engine_.LastKeepalive(KeyOf(1)), 0);
  EXPECT_EQ(FormatAllowedIPs({}), "<empty>");
  EXPECT_EQ(FormatAllowedIPs({wgtypes::IPNetFromPrefix(base::MustParsePrefix("10.1.2.3/24")),
                              wgtypes::IPNetFromPrefix(base::MustParsePrefix("10.9.0.0/16"))}),
            "[10.1.2.0/24, 10.9.0.0/16]");
}

TEST_F(InterfaceTest, AFailedKeyChangeRestoresTheOldKeyInEngineAndRegistry) {
  ASSERT_FALSE(iface_->AddOrUpdatePeer(ConfigOf("a", 1)));
  std::shared_ptr<Peer> peer = iface_->Registry()->GetBySerial("a");
  ASSERT_NE(peer, nullptr);
  engine_.FailKey(KeyOf(2));
  const std::size_t before = engine_.configs.size();
  EXPECT_TRUE(iface_->AddOrUpdatePeer(ConfigOf("a", 2)));
  // Removal of the old key, the refused new key, the old key again.
  ASSERT_EQ(engine_.configs.size(), before + 3);
  EXPECT_TRUE(engine_.configs[before].peers.front().remove);
  EXPECT_EQ(iface_->Registry()->GetByPublicKey(KeyOf(1)), peer);
  EXPECT_EQ(iface_->Registry()->GetByPublicKey(KeyOf(2)), nullptr);
  EXPECT_EQ(peer->PublicKey(), KeyOf(1));
}

TEST_F(InterfaceTest, AFailedNewPeerLeavesNothingBehind) {
  engine_.FailKey(KeyOf(3));
  base::Error err = iface_->AddOrUpdatePeer(ConfigOf("c", 3));
  EXPECT_EQ(err.Message(), "error configuring interface corva-test: engine says no");
  EXPECT_EQ(iface_->Registry()->GetBySerial("c"), nullptr);
  EXPECT_TRUE(iface_->AddOrUpdatePeer(ConfigOf("d", 4, {"no-prefix"}))
                  .Message()
                  .starts_with("invalid IP network: no-prefix: "));
  EXPECT_TRUE(iface_->Registry()->Peers().empty());
  EXPECT_EQ(iface_->RemovePeer("c").Message(), "peer does not exist: c");
}

TEST_F(InterfaceTest, ConfigureRefusesAnAddressWithoutPrefixLengthAndChangesNothing) {
  base::Result<cryptography::KeyPair> key = cryptography::GenerateKeyPair();
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(iface_->Configure({*key, "100.64.0.7"})
                  .Message()
                  .starts_with("invalid interface address: 100.64.0.7: "));
  EXPECT_TRUE(engine_.addresses.empty());
  EXPECT_TRUE(engine_.configs.empty());
  ASSERT_FALSE(iface_->Configure({*key, "100.64.0.7/10"}));
  ASSERT_EQ(engine_.configs.size(), 1u);
  EXPECT_EQ(engine_.configs[0].listen_port, 51820 + 1000);
  EXPECT_EQ(engine_.addresses, std::vector<std::string>{"100.64.0.7/10"});
}

::cv::wireguard::device::PeerEvent EventOf(std::uint8_t key,
                                           ::cv::wireguard::device::PeerEventType type) {
  ::cv::wireguard::device::PeerEvent event;
  const cryptography::Key peer_key = KeyOf(key);
  std::copy(peer_key.Bytes().begin(), peer_key.Bytes().end(), event.key.begin());
  event.type = type;
  return event;
}

// The engine's link events set the peer's link status with its toggle time; only a change to
// down makes the peer's handle prefer the relay. Events for unknown keys change nothing.
TEST_F(InterfaceTest, PeerLinkEventsSetTheLinkAndADropPrefersTheRelay) {
  using ::cv::wireguard::device::PeerEventType;
  ASSERT_FALSE(iface_->AddOrUpdatePeer(ConfigOf("a", 1)));
  std::shared_ptr<Peer> peer = iface_->Registry()->GetBySerial("a");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(paths_.directs.size(), 1u);
  paths_.directs[0]->connected = true;
  {
    std::lock_guard lock(paths_.state->mu);
    paths_.state->relay_up = true;
  }
  struct Step {
    std::uint8_t key;
    PeerEventType type;
    LinkStatus status;
    bool toggled;  // the toggle time is the clock's time of this step
    std::string path;
  };
  const Step steps[] = {
      {1, PeerEventType::kUp, kLinkUp, true, "direct"},
      {1, PeerEventType::kUp, kLinkUp, false, "direct"},
      {9, PeerEventType::kDown, kLinkUp, false, "direct"},
      {1, PeerEventType::kDown, kLinkDown, true, "relay"},
      {1, PeerEventType::kDown, kLinkDown, false, "relay"},
      {1, PeerEventType::kUp, kLinkUp, true, "relay"},
  };
  base::Time toggled = peer->LinkToggleTime();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    clock_->Advance(std::chrono::seconds(5));
    iface_->HandlePeerEvent(EventOf(step.key, step.type));
    if (step.toggled) toggled = clock_->Now();
    EXPECT_EQ(peer->GetLinkStatus(), step.status);
    EXPECT_EQ(peer->LinkToggleTime(), toggled);
    EXPECT_EQ(peer->ActivePathInfo().kind, step.path);
  }
}

// Over a real engine the events come through its queue, read by a thread that runs only while
// events wait: none waits for them at idle.
TEST(InterfaceEngineTest, EngineEventsApplyInOrderWithoutAThreadWaitingForThem) {
  using ::cv::wireguard::device::PeerEventType;
  datapath::testing::FakePaths paths;
  testing::EngineRecorder engine;
  InterfaceParts parts = engine.Parts(testing::OpenFakeTransport(paths));
  parts.tun_device = std::make_shared<plattun::testing::MemoryDevice>();
  parts.registry = std::make_shared<PeerRegistry>();
  parts.bind = Bind::New(parts.port, parts.registry, logging::NoLogger());
  parts.device = ::cv::wireguard::device::NewDevice(parts.tun_device, parts.bind, {});
  ::cv::wireguard::device::PeerEventQueue& events = parts.device->PeerEvents();
  Interface iface(std::move(parts));
  EXPECT_EQ(testsupport::ThreadsNamed("wg-peer-events"), 0);

  ASSERT_FALSE(iface.AddOrUpdatePeer(ConfigOf("a", 1)));
  std::shared_ptr<Peer> peer = iface.Registry()->GetBySerial("a");
  ASSERT_NE(peer, nullptr);
  // Down, then up: the last one read wins only if they are applied in order.
  ASSERT_TRUE(events.TrySend(EventOf(1, PeerEventType::kDown)));
  ASSERT_TRUE(events.TrySend(EventOf(1, PeerEventType::kUp)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((events.Size() > 0 || peer->GetLinkStatus() != kLinkUp) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(events.Size(), 0u);
  EXPECT_EQ(peer->GetLinkStatus(), kLinkUp);
  iface.Close();
}

}  // namespace
}  // namespace cv::component::wireguard
