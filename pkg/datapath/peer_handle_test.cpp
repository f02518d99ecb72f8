#include "pkg/datapath/peer_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/io_errors.h"
#include "pkg/datapath/datapath_fakes_testing.h"
#include "pkg/ice/net_conn.h"
#include "pkg/transport/errors.h"

namespace cv::datapath {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<ice::Candidate> Remote(std::string_view endpoint,
                                       ice::CandidateType type = ice::kCandidateTypeHost) {
  return std::make_shared<ice::CandidateImpl>(
      ice::CandidateImpl::Config{.type = type,
                                 .interface_name = {},
                                 .endpoint = base::MustParseAddrPort(endpoint),
                                 .foundation_override = {},
                                 .priority_override = 0});
}

class PeerHandleTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerHandle> Open(bool relay_only = false) {
    transport_ = paths_.NewTransport(relay_only);
    EXPECT_FALSE(transport_->Listen({.port = 51820,
                                     .tunnel_mtu = 1280,
                                     .networking = nullptr,
                                     .interface_filter = {},
                                     .address_filter = {},
                                     .stun_server_urls = {},
                                     .relay_topology = {},
                                     .on_local_candidate_delta = {},
                                     .on_selected_relay_servers_changed = {},
                                     .on_selected_relay_path_availability_changed = {}}));
    ice::DialConfig dial;
    dial.name = "peer a";
    dial.auth.local_serial = "node-1";
    dial.auth.peer_serial = "peer-a";
    auto handle = PeerHandle::New({transport_, dial});
    EXPECT_TRUE(handle.ok());
    return handle.ok() ? *handle : nullptr;
  }
  void TearDown() override {
    if (transport_ && transport_->IsOpen()) {
      EXPECT_FALSE(transport_->Close());
    }
  }
  testing::FakeDirect& direct() { return *paths_.directs.at(0); }
  void RelayUp(bool up) {
    std::lock_guard lock(paths_.state->mu);
    paths_.state->relay_up = up;
  }
  std::pair<std::size_t, base::Error> Write(PeerHandle& h, std::size_t n) {
    std::vector<std::span<const std::uint8_t>> spans(n, std::span<const std::uint8_t>(byte_));
    return h.WriteBatch(spans);
  }

  testing::FakePaths paths_;
  std::shared_ptr<Transport> transport_;
  Bytes byte_{1, 2, 3};
};

TEST_F(PeerHandleTest, PathChoicePerBatch) {
  const base::Error unreachable = ice::SocketError("sendmmsg", EHOSTUNREACH);
  const base::Error too_big = ice::SocketError("sendmmsg", EMSGSIZE);
  struct Case {
    std::string name;
    bool prefer_relay;
    bool relay_up;
    std::optional<std::pair<std::size_t, base::Error>> direct_result;  // none: a working pair
    std::size_t want_sent;
    std::string want_error;  // empty: success
    int want_relay_writes;
  };
  const Case cases[] = {
      {"direct works", false, true, std::nullopt, 5, "", 0},
      {"relay preferred with a path", true, true, std::nullopt, 5, "", 1},
      {"relay preferred without a path goes direct", true, false, std::nullopt, 5, "", 0},
      {"partial direct send is not retried", false, true, std::pair{std::size_t{3}, unreachable}, 3,
       "sendmmsg: no route to host", 0},
      {"wrapped unreachable goes over the relay", false, true,
       std::pair{std::size_t{0}, base::Errorf("write to peer: {}", unreachable)}, 5, "", 1},
      {"closed socket goes over the relay", false, true,
       std::pair{std::size_t{0}, base::ErrNetClosed}, 5, "", 1},
      {"message too long is returned unchanged", false, true, std::pair{std::size_t{0}, too_big}, 0,
       "sendmmsg: message too long", 0},
      {"no pair and no relay path", false, false,
       std::pair{std::size_t{0}, transport::ErrNoDirectPath}, 0, "no relay path available", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paths_ = {};
    auto handle = Open();
    ASSERT_TRUE(handle);
    RelayUp(c.relay_up);
    direct().connected = true;
    direct().write_result = c.direct_result;
    if (c.prefer_relay) handle->PreferRelay("wireguard watchdog down");
    auto [sent, err] = Write(*handle, 5);
    EXPECT_EQ(sent, c.want_sent);
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_EQ(paths_.state->relay_writes, c.want_relay_writes);
    EXPECT_FALSE(handle->Close());
    EXPECT_FALSE(transport_->Close());
  }
}

TEST_F(PeerHandleTest, StatusAndActivePath) {
  struct Case {
    bool prefer_relay;
    bool relay_up;
    bool direct_up;
    bool connected;
    ice::CandidateType type;
    std::string kind;
  };
  const Case cases[] = {
      {false, false, false, false, 0, "none"},
      {false, true, false, true, ice::kCandidateTypeRelay, "relay"},
      {false, true, true, true, ice::kCandidateTypeServerReflexive, "direct"},
      {true, true, true, true, ice::kCandidateTypeRelay, "relay"},
      {true, false, true, true, ice::kCandidateTypeServerReflexive, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("prefer={} relay={} direct={}", c.prefer_relay, c.relay_up, c.direct_up));
    paths_ = {};
    auto handle = Open();
    RelayUp(c.relay_up);
    direct().connected = c.direct_up;
    if (c.prefer_relay) handle->PreferRelay("test");
    EXPECT_EQ(handle->GetStatus(), std::make_pair(c.connected, c.type));
    EXPECT_EQ(handle->ActivePathInfo().kind, c.kind);
    EXPECT_FALSE(handle->Close());
    EXPECT_EQ(handle->GetStatus(), std::make_pair(false, ice::CandidateType{0}));
    EXPECT_EQ(handle->ActivePathInfo().kind, "none");
    EXPECT_FALSE(transport_->Close());
  }
}

TEST_F(PeerHandleTest, RemoteCandidatesFollowTheGeneration) {
  auto handle = Open();
  handle->PreferRelay("test");
  ASSERT_FALSE(
      handle->StartICE(5, {"lu", "lp"}, {"ru", "rp"}, ice::ICEAgentRole::kControlling, 11, 22));
  ASSERT_EQ(direct().starts.size(), 1u);
  const ice::AuthConfig& auth = direct().starts[0];
  EXPECT_EQ(auth.local_serial, "node-1");
  EXPECT_EQ(auth.peer_serial, "peer-a");
  EXPECT_EQ(auth.local_ufrag + auth.local_password + auth.peer_ufrag + auth.peer_password,
            "lulprurp");
  EXPECT_EQ(auth.local_role, ice::ICEAgentRole::kControlling);
  EXPECT_EQ(auth.local_tie_breaker, 11u);
  EXPECT_EQ(auth.peer_tie_breaker, 22u);
  // A new negotiation clears the relay preference.
  RelayUp(true);
  direct().connected = true;
  EXPECT_EQ(handle->ActivePathInfo().kind, "direct");

  ASSERT_FALSE(handle->AddRemoteICECandidate(4, Remote("192.0.2.1:1")));  // another generation
  ASSERT_FALSE(handle->AddRemoteICECandidate(5, Remote("192.0.2.2:2")));
  ASSERT_FALSE(handle->AddRemoteICECandidate(5, Remote("192.0.2.2:2")));  // duplicate
  ASSERT_FALSE(
      handle->AddRemoteICECandidate(5, Remote("192.0.2.2:2", ice::kCandidateTypeServerReflexive)));
  EXPECT_EQ(direct().candidates,
            (std::vector<std::string>{"host 192.0.2.2:2", "srflx 192.0.2.2:2"}));

  handle->StopICE();
  EXPECT_EQ(direct().stops, 1);
  EXPECT_EQ(handle->RemoteCandidateCount(), 0u);
  ASSERT_FALSE(handle->AddRemoteICECandidate(5, Remote("192.0.2.3:3")));
  EXPECT_EQ(direct().candidates.size(), 2u);

  handle->UpdateName("");
  handle->UpdateName("peer b");
  EXPECT_EQ(direct().names, std::vector<std::string>{"peer b"});
  EXPECT_FALSE(handle->Close());
}

TEST_F(PeerHandleTest, AtMost64RemoteCandidatesPerGeneration) {
  auto handle = Open();
  ASSERT_FALSE(handle->StartICE(1, {}, {}, ice::ICEAgentRole::kControlled, 1, 2));
  for (int i = 0; i < 70; ++i) {
    ASSERT_FALSE(handle->AddRemoteICECandidate(1, Remote(fmt::format("192.0.2.1:{}", 1000 + i))));
  }
  EXPECT_EQ(handle->RemoteCandidateCount(), kMaxRemoteCandidates);
  EXPECT_EQ(direct().candidates.size(), kMaxRemoteCandidates);
  EXPECT_EQ(direct().candidates.back(), "host 192.0.2.1:1063");
  // A new generation starts a fresh allowance.
  ASSERT_FALSE(handle->StartICE(2, {}, {}, ice::ICEAgentRole::kControlled, 1, 2));
  ASSERT_FALSE(handle->AddRemoteICECandidate(2, Remote("192.0.2.1:2000")));
  EXPECT_EQ(direct().candidates.back(), "host 192.0.2.1:2000");
  EXPECT_FALSE(handle->Close());
}

TEST_F(PeerHandleTest, CloseOnceThenNothingIsSent) {
  auto handle = Open();
  EXPECT_FALSE(handle->Close());
  EXPECT_FALSE(handle->Close());
  EXPECT_EQ(direct().closes, 1);
  EXPECT_EQ(paths_.state->relay_closes, 1);
  EXPECT_EQ(transport_->GetPeerHandle("peer-a"), nullptr);
  auto [sent, err] = Write(*handle, 2);
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(err.Is(transport::ErrNoRelayPath));
  handle->PreferRelay("late");
  RelayUp(true);
  EXPECT_EQ(handle->ActivePathInfo().kind, "none");
}

TEST_F(PeerHandleTest, RelayOnlyHandleHasNoDirectControl) {
  auto handle = Open(/*relay_only=*/true);
  EXPECT_TRUE(paths_.directs.empty());
  ASSERT_FALSE(handle->StartICE(1, {}, {}, ice::ICEAgentRole::kControlled, 1, 2));
  ASSERT_FALSE(handle->AddRemoteICECandidate(1, Remote("192.0.2.1:1")));
  EXPECT_EQ(handle->RemoteCandidateCount(), 1u);
  handle->UpdateName("other");
  EXPECT_EQ(handle->GetStatus(), std::make_pair(false, ice::CandidateType{0}));
  RelayUp(true);
  EXPECT_EQ(handle->GetStatus(), std::make_pair(true, ice::kCandidateTypeRelay));
  EXPECT_EQ(Write(*handle, 2).first, 2u);
  EXPECT_FALSE(handle->Close());
}

TEST_F(PeerHandleTest, ClosedTransportRefusesBeforeAcquiringAnyPath) {
  transport_ = paths_.NewTransport(false);
  ice::DialConfig dial;
  dial.auth.peer_serial = "peer-a";
  auto handle = PeerHandle::New({transport_, dial});
  ASSERT_FALSE(handle.ok());
  EXPECT_TRUE(handle.error().Is(transport::ErrNotOpen));
  EXPECT_EQ(paths_.state->relay_acquired, 0);
  EXPECT_TRUE(PeerHandle::New({nullptr, dial}).error().Is(transport::ErrNotOpen));
}

TEST(FallbackErrorTest, Table) {
  struct Case {
    base::Error err;
    bool fallback;
  };
  const Case cases[] = {
      {base::Error(), false},
      {transport::ErrNoDirectPath, true},
      {base::Errorf("pair: {}", transport::ErrNotOpen), true},
      {base::ErrNetClosed, true},
      {ice::SocketError("sendmmsg", EHOSTUNREACH), true},
      {ice::SocketError("sendto", ENETUNREACH), true},
      {base::Errorf("write: {}", ice::SocketError("sendto", EADDRNOTAVAIL)), true},
      {ice::SocketError("sendmmsg", EMSGSIZE), false},
      {ice::SocketError("sendmmsg", EPERM), false},
      {base::Error::New("no route to host"), false},  // text alone is not the socket error
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDirectRelayFallbackError(c.err), c.fallback) << c.err.Message();
  }
}

TEST(RemoteCandidateKeyTest, JoinsTheIdentifyingTexts) {
  EXPECT_EQ(RemoteCandidateKey(nullptr), "");
  auto c = Remote("[2001:db8::1]:7");
  EXPECT_EQ(RemoteCandidateKey(c.get()),
            fmt::format("host|[2001:db8::1]:7|[2001:db8::1]:7|{}|2130706431", c->Foundation()));
}

}  // namespace
}  // namespace cv::datapath
