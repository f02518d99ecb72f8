// The connectivity component behind the real security component: a sealed manifest accepted
// there becomes routes here, which turn ready as the tunnel reports their peers up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/runtime/component/connectivity/component.h"
#include "pkg/runtime/component/connectivity/component_testing.h"
#include "pkg/runtime/component/security/security_testing.h"

namespace cv::component::connectivity::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManifest = R"({"id": "m1",
  "nodes": [{"id": "node-component", "name": "Self", "address": "100.64.0.1/32", "isSelf": true},
            {"id": "n2", "name": "Two", "address": "100.64.0.2"},
            {"id": "n3", "name": "Three", "address": "100.64.0.3"}],
  "policies": [{"id": "p2", "src": {"type": "node", "id": "node-component"},
                "dst": {"type": "node", "id": "n2"}},
               {"id": "p3", "src": {"type": "node", "id": "node-component"},
                "dst": {"type": "node", "id": "n3"}}]})";

class ConnectivityEndToEndTest : public security::testing::SecurityTest {
 protected:
  void TearDown() override {
    if (connectivity_) connectivity_->CleanupAsync();
    connectivity_ = nullptr;
    SecurityTest::TearDown();
  }

  // "dst:state" of every route, sorted.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const auto& route : service_->GetResolvedPolicySnapshot().routes) {
      out.push_back(route.dst_node_id + ":" + route.operational_state);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Both peers configured in the tunnel, their links not yet known.
  void Configure() {
    context_->peer_observation_sink->ReplacePeerConfigurations(
        {{"n2", "Two", base::MustParseAddr("100.64.0.2"), "online"},
         {"n3", "Three", base::MustParseAddr("100.64.0.3"), "online"}});
    LoopBarrier::Settle(*connectivity_);
  }
  // The link of id up with latency: one change of the store.
  void Report(const std::string& id, base::Duration latency) {
    runshared::PeerLinkObservation link;
    link.node_id = id;
    link.link_state = "up";
    link.latency = latency;
    context_->peer_observation_sink->UpdatePeerLinkObservation(link);
    LoopBarrier::Settle(*connectivity_);
  }

  std::shared_ptr<Component> connectivity_;
  std::shared_ptr<runshared::ConnectivityService> service_;
};

TEST_F(ConnectivityEndToEndTest, AcceptedManifestBecomesReadyRoutes) {
  ASSERT_FALSE(security_->SetupAsync());
  Update({SealedSettings(true), Sealed(kManifest)});
  ASSERT_NE(security_->GetManifestSnapshot().manifest, nullptr);

  connectivity_ = NewComponentWithManifestReader(context_, {nullptr, clock_});
  ASSERT_FALSE(connectivity_->SetupAsync());
  service_ = context_->connectivity.Get();
  ASSERT_TRUE(service_);
  EXPECT_EQ(service_->GetResolvedPolicySnapshot().local_node_id, "node-component");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"n2:waitingForPeer", "n3:waitingForPeer"}));
  Configure();
  EXPECT_EQ(Routes(), (std::vector<std::string>{"n2:waitingForPeer", "n3:waitingForPeer"}));
  auto [id, events] = service_->Subscribe(false);

  Report("n2", 0ms);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"n2:ready", "n3:waitingForPeer"}));
  EXPECT_EQ(events->Size(), 1u);
  events->TryRecv();

  // Latency alone is stored under a new generation and wakes nobody.
  const std::uint64_t generation = service_->GetResolvedPolicySnapshot().generation;
  Report("n2", 20ms);
  EXPECT_EQ(service_->GetResolvedPolicySnapshot().generation, generation + 1);
  EXPECT_EQ(events->Size(), 0u);

  Report("n3", 0ms);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"n2:ready", "n3:ready"}));
  EXPECT_EQ(events->Size(), 1u);
  service_->Unsubscribe(id);
}

}  // namespace
}  // namespace cv::component::connectivity::testing
