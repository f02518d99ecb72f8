// Many connections on the process executor: pairs opened, restarted and closed while binding
// requests flood their candidates. Meant for the sanitizer builds as much as for the plain one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "pkg/ice/candidate_testing.h"
#include "pkg/ice/conn_default.h"
#include "pkg/ice/sock.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {
namespace {

using testing::FakeLocalCandidate;

constexpr int kConnections = 200;

AuthConfig ExecutorAuth(int i, std::string_view ufrag) {
  AuthConfig auth;
  auth.local_serial = "node-a";
  auth.peer_serial = fmt::format("peer-{}", i);
  auth.local_ufrag = std::string(ufrag);
  auth.local_password = "lp";
  auth.peer_ufrag = "pu";
  auth.peer_password = "pp";
  auth.local_role = ICEAgentRole::kControlled;
  auth.local_tie_breaker = 10;
  auth.peer_tie_breaker = 9;
  return auth;
}

stun::Message SignedRequest(std::string_view ufrag, std::string_view peer_ufrag = "pu") {
  stun::Message m = stun::Message::New(stun::kBindingRequest).value();
  EXPECT_FALSE(stun::PriorityAttr{1862270975}.AddTo(m));
  EXPECT_FALSE(m.AddUsername(fmt::format("{}:{}", ufrag, peer_ufrag)));
  EXPECT_FALSE(stun::ICEControllingAttr{99}.AddTo(m));
  EXPECT_FALSE(m.AddMessageIntegrity("lp"));
  EXPECT_FALSE(m.AddFingerprint());
  return m;
}

std::shared_ptr<Candidate> ExecutorRemote(int i) {
  return std::make_shared<CandidateImpl>(
      CandidateImpl::Config{.type = kCandidateTypeHost,
                            .interface_name = {},
                            .endpoint = base::MustParseAddrPort(fmt::format("192.0.2.{}:6000", i)),
                            .foundation_override = {},
                            .priority_override = 0});
}

TEST(ConnExecutorTest, CloseReturnsWhileRequestsFlood) {
  auto sock = Sock::New("node-a", std::nullopt);
  struct Peer {
    std::shared_ptr<FakeLocalCandidate> local;
    std::shared_ptr<ConnDefault> conn;
  };
  std::vector<Peer> peers;
  for (int i = 0; i < kConnections; ++i) {
    auto local = FakeLocalCandidate::Make(kCandidateTypeHost,
                                          fmt::format("10.0.{}.{}:5000", i / 200, i % 200 + 1));
    auto conn = NewConn(
        {.name = fmt::format("peer-{}", i), .auth = ExecutorAuth(i, "lu"), .packet_receiver = {}},
        *sock);
    conn->PostEvent({ConnEventType::kAddLocalCandidate, local});
    conn->Start(ExecutorAuth(i, "lu"));
    for (int r = 1; r <= 3; ++r) conn->AddRemoteCandidate(ExecutorRemote(r));
    peers.push_back({std::move(local), std::move(conn)});
  }

  // Signed checks teach peer-reflexive candidates and pairs; the flood itself is of checks
  // that fail the first test, so that sanitizer builds get through it.
  const stun::Message signed_requests[] = {SignedRequest("lu"), SignedRequest("lu2")};
  const stun::Message foreign[] = {SignedRequest("lu", "other"), SignedRequest("lu2", "other")};
  std::vector<base::AddrPort> sources;
  for (int i = 1; i <= 8; ++i) {
    sources.push_back(base::MustParseAddrPort(fmt::format("203.0.113.{}:4000", i)));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 3; ++t) {
    flooders.emplace_back([&, t] {
      // Until every connection has closed.
      for (int round = 0; !stop.load(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const Peer& peer : peers) {
          for (int u = 0; u < 2; ++u) {
            auto receiver = peer.local->UfragReceiver(u == 0 ? "lu" : "lu2");
            if (!receiver) continue;
            const stun::Message& m = round < 2 ? signed_requests[u] : foreign[u];
            receiver(m, sources[(round + t) % 8]).IgnoreError();  // the receiver only posts
            delivered.fetch_add(1);
          }
        }
      }
    });
  }

  // Restart every generation, then close everything at once from several threads.
  for (int i = 0; i < kConnections; ++i) {
    peers[i].conn->Start(ExecutorAuth(i, "lu2"));
    peers[i].conn->AddRemoteCandidate(ExecutorRemote(4));
  }
  std::promise<void> ran;
  base::Executor::Get().Post([&ran] { ran.set_value(); });
  std::vector<std::thread> closers;
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&, t] {
      for (int i = t; i < kConnections; i += 4) EXPECT_FALSE(peers[i].conn->Close());
    });
  }
  for (auto& c : closers) c.join();
  ran.get_future().wait();
  stop = true;
  for (auto& f : flooders) f.join();

  EXPECT_GT(delivered.load(), 0u);
  for (const Peer& peer : peers) {
    EXPECT_EQ(peer.conn->State(), "Closed");
    EXPECT_FALSE(peer.local->UfragReceiver("lu"));
    EXPECT_FALSE(peer.local->UfragReceiver("lu2"));
    EXPECT_EQ(peer.conn->ActivePathInfo().kind, "none");
  }
}

}  // namespace
}  // namespace cv::ice
