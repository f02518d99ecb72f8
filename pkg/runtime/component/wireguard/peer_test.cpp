#include "pkg/runtime/component/wireguard/peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/runtime/component/wireguard/bind.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"

namespace cv::component::wireguard {
namespace {

using testing::KeyOf;

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override { transport_ = testing::OpenFakeTransport(paths_); }
  void TearDown() override {
    for (const auto& peer : peers_) peer->Close();
  }

  base::Result<std::shared_ptr<Peer>> NewPeer(const std::string& serial, std::uint8_t key = 1) {
    PeerEnvironment env{
        .receiver_for_endpoint =
            [this](std::shared_ptr<Endpoint> ep) {
              return bind_->PacketReceiverForEndpoint(std::move(ep));
            },
        .transport = transport_,
        .own_serial = "node-1",
        .latency = {},
        .trigger_latency_probe = {},
        .clock = clock_,
    };
    base::Result<std::shared_ptr<Peer>> peer = Peer::New(env, {.serial = serial,
                                                               .name = "peer " + serial,
                                                               .public_key = KeyOf(key),
                                                               .preshared_key = std::nullopt,
                                                               .allowed_ips = {"100.64.0.2/32"},
                                                               .persistent_keepalive = 3});
    if (peer.ok()) peers_.push_back(*peer);
    return peer;
  }

  datapath::testing::FakePaths paths_;
  std::shared_ptr<datapath::Transport> transport_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<PeerRegistry> registry_ = std::make_shared<PeerRegistry>();
  std::shared_ptr<Bind> bind_ = Bind::New(51820, registry_, logging::NewLogger("WG"));
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(PeerTest, ThePoolHoldsAThousandPortsAndHandsOutTheReleasedOne) {
  std::size_t made = 0;
  base::Error err;
  for (int i = 0; i <= 1000 && !err; ++i) {
    base::Result<std::shared_ptr<Peer>> peer = NewPeer("p" + std::to_string(i));
    if (peer.ok()) {
      ++made;
    } else {
      err = peer.error();
    }
  }
  EXPECT_EQ(made, 1000u);
  EXPECT_EQ(err.Message(), "max. number of peers reached");

  const std::uint16_t released = peers_[500]->EndpointPort();
  peers_[500]->Close();
  // A handle that cannot be made gives its port back.
  base::Result<std::shared_ptr<Peer>> duplicate = NewPeer("p1");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_TRUE(duplicate.error().Is(transport::ErrAlreadyExists));
  base::Result<std::shared_ptr<Peer>> next = NewPeer("fresh");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ((*next)->EndpointPort(), released);
}

TEST_F(PeerTest, ParseEndpointFindsThePeerByPortAlone) {
  base::Result<std::shared_ptr<Peer>> peer = NewPeer("a");
  ASSERT_TRUE(peer.ok());
  registry_->Add(*peer);
  const std::string text = "10.9.9.9:" + std::to_string((*peer)->EndpointPort());
  base::Result<::cv::wireguard::conn::EndpointPtr> ep = bind_->ParseEndpoint(text);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->get(), (*peer)->GetEndpoint().get());
  EXPECT_EQ((*ep)->DstToString(), "192.0.0.8:" + std::to_string((*peer)->EndpointPort()));

  EXPECT_EQ(bind_->ParseEndpoint("10.9.9.9:1").error().Message(), "peer object not found");
  EXPECT_FALSE(bind_->ParseEndpoint("not an endpoint").ok());
}

TEST_F(PeerTest, EndpointBytesAreTheAddressThenThePortLowByteFirst) {
  const Endpoint ep(base::MustParseAddrPort("192.0.0.8:30017"), {});
  EXPECT_EQ(ep.DstToBytes(), (std::vector<std::uint8_t>{192, 0, 0, 8, 0x41, 0x75}));
  EXPECT_EQ(ep.SrcToString(), "");
  EXPECT_FALSE(ep.SrcIP().IsValid());
}

TEST_F(PeerTest, LinkStatusRecordsTheToggleTimeOnChangesOnly) {
  base::Result<std::shared_ptr<Peer>> made = NewPeer("a");
  ASSERT_TRUE(made.ok());
  Peer& peer = **made;
  EXPECT_FALSE(peer.SetLinkStatus(kLinkDown));
  EXPECT_TRUE(peer.LinkToggleTime().IsZero());
  EXPECT_TRUE(peer.SetLinkStatus(kLinkUp));
  const base::Time first = peer.LinkToggleTime();
  EXPECT_EQ(first, clock_->Now());
  clock_->Advance(std::chrono::seconds(3));
  EXPECT_FALSE(peer.SetLinkStatus(kLinkUp));
  EXPECT_EQ(peer.LinkToggleTime(), first);
  // No path is active: the type is "direct".
  EXPECT_EQ(peer.GetLinkType(), kLinkTypeDirect);
}

TEST_F(PeerTest, InboundPacketsAreReportedFirstAndAfterASilenceOnly) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  base::Result<std::shared_ptr<Peer>> made = NewPeer("a");
  ASSERT_TRUE(made.ok());
  Peer& peer = **made;
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    std::size_t count;
    const char* want;  // in the one line logged; none: nothing logged
  };
  const Step steps[] = {
      {"first packets", std::chrono::seconds(0), 2, "Inbound packets reached WireGuard: count=2"},
      {"soon after", std::chrono::seconds(4), 1, nullptr},
      {"silence shorter than the interval", std::chrono::seconds(4), 1, nullptr},
      {"after a silence", std::chrono::seconds(6), 3,
       "Inbound packets reached WireGuard after 6s silence: count=3"},
      {"none", std::chrono::seconds(9), 0, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = logging::test::Lines(capture.Console()).size();
    clock_->Advance(step.advance);
    peer.NoteInboundPackets(step.count);
    const std::vector<std::string> lines = logging::test::Lines(capture.Console());
    ASSERT_EQ(lines.size(), before + (step.want != nullptr ? 1 : 0)) << capture.Console();
    if (step.want != nullptr) {
      EXPECT_NE(lines.back().find(step.want), std::string::npos);
    }
  }
}

TEST_F(PeerTest, LinkTypeWordsOfTheReport) {
  EXPECT_EQ(LinkTypeString(kLinkTypeDirect), "direct");
  EXPECT_EQ(LinkTypeString(kLinkTypeRelayed), "relay");
  EXPECT_EQ(LinkTypeString("other"), "");
}

TEST_F(PeerTest, TheRegistryFollowsAKeyChangeAndUpdateKeepsAnEmptyName) {
  base::Result<std::shared_ptr<Peer>> made = NewPeer("a", 1);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Peer> peer = *made;
  registry_->Add(peer);
  PeerConfig config = peer->Config();
  config.public_key = KeyOf(2);
  config.name = "";
  peer->Update(config);
  registry_->UpdatePublicKey(peer, KeyOf(1), KeyOf(2));
  EXPECT_EQ(peer->Name(), "peer a");
  EXPECT_EQ(registry_->GetByPublicKey(KeyOf(1)), nullptr);
  EXPECT_EQ(registry_->GetByPublicKey(KeyOf(2)), peer);
  EXPECT_EQ(registry_->GetBySerial("a"), peer);
  EXPECT_EQ(registry_->GetByPort(peer->EndpointPort()), peer);
  registry_->Remove(peer);
  EXPECT_TRUE(registry_->Peers().empty());
}

TEST_F(PeerTest, PeersSortBySerialWithNullFirst) {
  EXPECT_EQ(ComparePeersBySerial(nullptr, nullptr), 0);
  base::Result<std::shared_ptr<Peer>> b = NewPeer("b");
  base::Result<std::shared_ptr<Peer>> a = NewPeer("a");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_LT(ComparePeersBySerial(nullptr, a->get()), 0);
  std::vector<std::shared_ptr<Peer>> list{*b, *a};
  SortPeersBySerial(list);
  EXPECT_EQ(list[0]->Serial(), "a");
}

TEST_F(PeerTest, WriteDiagnosticsLogAFailureOncePerIntervalThenTheResumption) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevelOverrides({{"WG", logging::kDebugLevel}})});
  base::Result<std::shared_ptr<Peer>> peer = NewPeer("p1");
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  const base::Error boom = base::Error::New("boom");
  struct Step {
    const char* name;
    int seconds_later;
    std::size_t sent;
    base::Error err;
    const char* want;  // the start of the one line logged, or none
  };
  const Step steps[] = {
      {"a success with nothing on record", 0, 3, {}, nullptr},
      {"a failure", 0, 0, boom, "WireGuard outbound batch failed: sent=0/3 err=boom "},
      {"the same failure soon after", 1, 0, boom, nullptr},
      {"the same failure after the interval", 5, 1, boom,
       "WireGuard outbound batch failed: sent=1/3 err=boom "},
      {"another failure", 0, 0, transport::ErrNoRelayPath, "WireGuard outbound packets blocked: "},
      {"a success after failures", 0, 3, {}, "WireGuard outbound packets resumed: sent=3/3 "},
      {"a success after the resumption", 0, 3, {}, nullptr},
  };
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_->Advance(std::chrono::seconds(step.seconds_later));
    (*peer)->NoteWriteBatchResult(3, step.sent, step.err);
    const std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
    ASSERT_EQ(lines.size(), seen + (step.want != nullptr ? 1 : 0)) << capture.Console();
    if (step.want != nullptr) {
      EXPECT_NE(lines.back().find(step.want), std::string::npos) << lines.back();
    }
    seen = lines.size();
  }
}

}  // namespace
}  // namespace cv::component::wireguard
