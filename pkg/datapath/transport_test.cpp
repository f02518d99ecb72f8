#include "pkg/datapath/transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/datapath/datapath_fakes_testing.h"
#include "pkg/datapath/peer_handle.h"
#include "pkg/transport/errors.h"

namespace cv::datapath {
namespace {

using Names = std::vector<std::string>;

TransportListenConfig ListenConfig(std::vector<Names>* selections = nullptr) {
  TransportListenConfig config;
  config.port = 51820;
  config.tunnel_mtu = 1280;
  if (selections != nullptr) {
    config.on_selected_relay_servers_changed = [selections](Transport&, const Names& names) {
      selections->push_back(names);
    };
  }
  return config;
}

ice::DialConfig PeerDialConfig(const std::string& serial) {
  ice::DialConfig dial;
  dial.name = serial;
  dial.auth.local_serial = "node-1";
  dial.auth.peer_serial = serial;
  return dial;
}

TEST(TransportTest, OpensOnceAndReopensAfterClose) {
  testing::FakePaths paths;
  auto t = paths.NewTransport(false);
  EXPECT_TRUE(t->Close().Is(transport::ErrNotOpen));
  ASSERT_FALSE(t->Listen(ListenConfig()));
  EXPECT_TRUE(t->Listen(ListenConfig()).Is(transport::ErrAlreadyOpen));
  EXPECT_EQ(paths.relay_clients, 1);
  auto handle = PeerHandle::New({t, PeerDialConfig("peer-a")});
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(t->GetPeerHandle("peer-a"), *handle);

  ASSERT_FALSE(t->Close());
  EXPECT_FALSE(t->IsOpen());
  EXPECT_EQ(paths.state->client_closes, 1);
  EXPECT_EQ(t->GetPeerHandle("peer-a"), nullptr);
  // The handle was forgotten, not closed (the socket set closed its direct part); closing it
  // later releases its relay part and finds nothing to unregister.
  EXPECT_EQ(paths.state->relay_closes, 0);
  EXPECT_FALSE((*handle)->Close());
  EXPECT_EQ(paths.state->relay_closes, 1);

  ASSERT_FALSE(t->Listen(ListenConfig()));
  EXPECT_TRUE(t->IsOpen());
  EXPECT_FALSE(t->Close());
}

TEST(TransportTest, TakenPortLeavesItClosedWithTheRelayClientClosed) {
  testing::FakePaths paths;
  paths.port_free = false;
  auto t = paths.NewTransport(false);
  EXPECT_TRUE(t->Listen(ListenConfig()).Is(transport::ErrPortInUse));
  EXPECT_FALSE(t->IsOpen());
  EXPECT_EQ(paths.state->client_closes, 1);
}

TEST(TransportTest, RelayOnlyHasNoSocketSet) {
  testing::FakePaths paths;
  auto t = paths.NewTransport(true);
  ASSERT_FALSE(t->Listen(ListenConfig()));
  EXPECT_FALSE(t->SetSTUNServerURLs({"stun:192.0.2.1:3478"}));
  EXPECT_TRUE(t->GetLocalCandidateDeltasSnapshot().empty());
  EXPECT_TRUE(t->DialDirect(PeerDialConfig("peer-a")).error().Is(transport::ErrNotOpen));
  EXPECT_FALSE(t->Close());
}

TEST(TransportTest, SettersNeedAnOpenTransport) {
  testing::FakePaths paths;
  auto t = paths.NewTransport(false);
  EXPECT_TRUE(t->SetSTUNServerURLs({}).Is(transport::ErrNotOpen));
  EXPECT_TRUE(t->SetRelayTopology({}).Is(transport::ErrNotOpen));
  EXPECT_TRUE(t->SetPeerRelayServers("peer-a", {}).Is(transport::ErrNotOpen));
  ASSERT_FALSE(t->Listen(ListenConfig()));
  EXPECT_FALSE(t->SetRelayTopology({}));
  EXPECT_FALSE(t->SetPeerRelayServers("peer-a", {"relay1"}));
  EXPECT_EQ(paths.state->topology_calls, (Names{"0", "peer-a:1"}));
  EXPECT_FALSE(t->Close());
}

TEST(TransportTest, FailingRelayClientLeavesItClosed) {
  auto t = Transport::New({}, false, {});
  base::Error err = t->Listen(ListenConfig());
  EXPECT_EQ(err.Message(), "no relay client factory configured");
  EXPECT_FALSE(t->IsOpen());
}

TEST(TransportTest, SelectedRelayServersAreReportedOnChange) {
  testing::FakePaths paths;
  auto t = paths.NewTransport(false);
  std::vector<Names> selections;
  auto servers = [](Names names) {
    relay::Servers out;
    for (auto& n : names) {
      relay::Server s;
      s.hostname = n;
      out.push_back(s);
    }
    return out;
  };
  // While closed the list is stored and nobody is told.
  t->SetSelectedRelayServers(servers({"x"}));
  EXPECT_EQ(t->SelectedRelayServers(), Names{"x"});
  ASSERT_FALSE(t->Listen(ListenConfig(&selections)));
  t->SetSelectedRelayServers(servers({"a", "", "c"}));
  t->SetSelectedRelayServers(servers({"a", "c"}));
  t->SetSelectedRelayServers(servers({"c", "a"}));
  EXPECT_EQ(selections, (std::vector<Names>{{"a", "c"}, {"c", "a"}}));
  EXPECT_FALSE(t->Close());
  EXPECT_TRUE(t->SelectedRelayServers().empty());
}

TEST(TransportTest, OneHandlePerPeerSerial) {
  testing::FakePaths paths;
  auto t = paths.NewTransport(true);
  ASSERT_FALSE(t->Listen(ListenConfig()));
  auto first = PeerHandle::New({t, PeerDialConfig("peer-a")});
  ASSERT_TRUE(first.ok());
  auto second = PeerHandle::New({t, PeerDialConfig("peer-a")});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(transport::ErrAlreadyExists));
  EXPECT_EQ(paths.state->relay_closes, 1);  // the second one's relay part was closed again
  EXPECT_EQ(t->GetPeerHandle("peer-a"), *first);

  // A newer handle under the serial stays when the older one leaves.
  t->UnregisterPeerHandle(first->get());
  auto newer = PeerHandle::New({t, PeerDialConfig("peer-a")});
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE((*first)->Close());
  EXPECT_EQ(t->GetPeerHandle("peer-a"), *newer);
  EXPECT_TRUE(t->RegisterPeerHandle(nullptr).Is(transport::ErrNotOpen));
  EXPECT_FALSE(t->Close());
}

}  // namespace
}  // namespace cv::datapath
