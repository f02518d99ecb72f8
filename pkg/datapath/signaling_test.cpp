#include "pkg/datapath/signaling.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/datapath/datapath_fakes_testing.h"

namespace cv::datapath {
namespace {

class RecordingService : public BackendSignalingService {
 public:
  void Close() override { calls.push_back("close"); }
  void HandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& d) override {
    calls.push_back(fmt::format("deltas {}", d.size()));
  }
  void NotifyPeerReachable(const std::string& s) override { calls.push_back("up " + s); }
  void NotifyPeerUnreachable(const std::string& s) override { calls.push_back("down " + s); }
  base::Error Rebind(const base::Addr& a) override {
    calls.push_back("rebind " + a.String());
    return base::Error::New("rebind failed");
  }
  void RemovePeer(const std::string& s) override { calls.push_back("remove " + s); }
  void RequestRestartAll() override { calls.push_back("restart"); }
  void UpsertPeer(const SignalingPeer& p) override { peers.push_back(p); }
  std::vector<std::string> calls;
  std::vector<SignalingPeer> peers;
};

TEST(SignalingTest, ForwardsToTheServiceAndNothingWithout) {
  auto service = std::make_shared<RecordingService>();
  Signaling signaling(service);
  signaling.NotifyPeerReachable("a");
  signaling.NotifyPeerUnreachable("a");
  signaling.RemovePeer("b");
  signaling.RequestRestartAll();
  signaling.HandleLocalCandidateDeltas({{}, {}});
  EXPECT_EQ(signaling.Rebind(base::MustParseAddr("100.64.0.1")).Message(), "rebind failed");
  signaling.Close();
  EXPECT_EQ(service->calls, (std::vector<std::string>{"up a", "down a", "remove b", "restart",
                                                      "deltas 2", "rebind 100.64.0.1", "close"}));

  base::Addr addr = base::MustParseAddr("100.64.0.9");
  signaling.UpsertPeer("p", "peer p", addr);
  signaling.UpsertPeer("q", "peer q", base::Addr());
  addr = base::MustParseAddr("100.64.0.10");  // the caller's buffer changes afterwards
  ASSERT_EQ(service->peers.size(), 2u);
  EXPECT_EQ(service->peers[0].tunnel_addr->String(), "100.64.0.9");
  EXPECT_FALSE(service->peers[1].tunnel_addr.has_value());

  Signaling none(nullptr);
  none.NotifyPeerReachable("a");
  none.UpsertPeer("p", "n", addr);
  none.Close();
  EXPECT_FALSE(none.Rebind(addr));
}

TEST(SignalingSinkTest, AppliesResultsToHandlesAndDropsUnknownPeers) {
  testing::FakePaths paths;
  auto transport = paths.NewTransport(false);
  ASSERT_FALSE(transport->Listen({}));
  ice::DialConfig dial;
  dial.auth.peer_serial = "peer-a";
  auto handle = PeerHandle::New({transport, dial});
  ASSERT_TRUE(handle.ok());
  SignalingSink sink(transport, logging::NoLogger());

  // Unknown peers: success, and unknown to the status.
  EXPECT_FALSE(sink.StartPeerICE("peer-x", 1, {}, {}, ice::ICEAgentRole::kControlled, 1, 2));
  sink.StopPeerICE("peer-x");
  EXPECT_FALSE(sink.AddRemoteCandidate("peer-x", 1, nullptr));
  EXPECT_EQ(sink.GetPeerStatus("peer-x"), std::make_tuple(false, ice::CandidateType{0}, false));

  ASSERT_FALSE(sink.StartPeerICE("peer-a", 3, {"lu", "lp"}, {"ru", "rp"},
                                 ice::ICEAgentRole::kControlling, 1, 2));
  EXPECT_EQ(paths.directs[0]->starts.size(), 1u);
  auto candidate = std::make_shared<ice::CandidateImpl>(
      ice::CandidateImpl::Config{.type = ice::kCandidateTypeHost,
                                 .interface_name = {},
                                 .endpoint = base::MustParseAddrPort("192.0.2.1:1"),
                                 .foundation_override = {},
                                 .priority_override = 0});
  ASSERT_FALSE(sink.AddRemoteCandidate("peer-a", 3, candidate));
  EXPECT_EQ(paths.directs[0]->candidates, std::vector<std::string>{"host 192.0.2.1:1"});

  // No direct pair, but the relay has a path.
  {
    std::lock_guard lock(paths.state->mu);
    paths.state->relay_up = true;
  }
  EXPECT_EQ(sink.GetPeerStatus("peer-a"), std::make_tuple(true, ice::kCandidateTypeRelay, true));
  sink.StopPeerICE("peer-a");
  EXPECT_EQ(paths.directs[0]->stops, 1);
  EXPECT_FALSE((*handle)->Close());
  EXPECT_FALSE(transport->Close());
}

TEST(SignalingTest, NewSignalingRunsTheSignalingService) {
  Signaling signaling = NewSignaling("node-b", nullptr, std::nullopt, nullptr);
  EXPECT_EQ(signaling.Rebind(base::MustParseAddr("100.64.0.2")).Message(),
            "ICE signaling TCP transport is not configured");
  EXPECT_FALSE(signaling.Rebind(base::Addr()));
  signaling.UpsertPeer("node-a", "a", base::MustParseAddr("100.64.0.1"));
  signaling.Close();
  EXPECT_EQ(signaling.Rebind(base::Addr()).Message(), "ICE signaling service closed");
}

TEST(SignalingSinkTest, CredentialsLogShowsOnlyThePasswordLength) {
  EXPECT_EQ((Credentials{"abcd", "secret-password"}).LogString(),
            R"(ufrag="abcd" password=<redacted:15>)");
}

}  // namespace
}  // namespace cv::datapath
