#include "pkg/ice/conn_default.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/test_capture.h"
#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/ice/candidate_testing.h"
#include "pkg/ice/sock.h"
#include "pkg/stun/attributes.h"
#include "pkg/transport/errors.h"

namespace cv::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalCandidate;

std::shared_ptr<Candidate> Remote(std::string_view endpoint,
                                  CandidateType type = kCandidateTypeHost) {
  return std::make_shared<CandidateImpl>(
      CandidateImpl::Config{.type = type,
                            .interface_name = {},
                            .endpoint = base::MustParseAddrPort(endpoint),
                            .foundation_override = {},
                            .priority_override = 0});
}

// A pair whose status, RTT and priority the test sets; it records what the connection asks.
class ScriptedPair : public CandidatePair {
 public:
  explicit ScriptedPair(CandidatePairConfig config) : config_(std::move(config)) {}
  void ActivePair(CandidatePairPtr pair) override {
    std::lock_guard lock(mu_);
    active_.push_back(std::move(pair));
  }
  base::Error Close() override { return {}; }
  void CloseThen(std::function<void()> done) override {
    closed = true;
    if (hold_close) {
      held_close = std::move(done);
    } else {
      done();
    }
  }
  bool Equal(const CandidatePair* other) const override {
    return other && Local()->Equal(*other->Local()) && Remote()->Equal(*other->Remote());
  }
  bool IsControlling() const override { return config_.auth.IsControlling(); }
  bool IsRedundant(const CandidatePair& other) const override {
    const auto base = Local()->Base();
    const auto other_base = other.Local()->Base();
    return base && other_base && base->Equal(*other_base) && Remote()->Equal(*other.Remote());
  }
  CandidateLocalPtr Local() const override { return config_.local_candidate; }
  void Open() override { ++opened; }
  std::uint64_t Priority() const override { return priority.load(); }
  base::Error Probe() override {
    ++probes;
    return {};
  }
  std::chrono::nanoseconds RTT() const override {
    return connected.load() ? rtt.load() : std::chrono::nanoseconds::max();
  }
  std::shared_ptr<Candidate> Remote() const override { return config_.remote_candidate; }
  ConnStatus Status() const override {
    return ConnStatus(connected.load() ? kConnStatusConnected : kConnStatusDisconnected);
  }
  std::string String() const override {
    return Local()->Endpoint().String() + "-" + Remote()->Endpoint().String();
  }
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override {
    written += packets.size();
    return {packets.size(), {}};
  }

  // Sets the status and tells the connection, as a pair's task does.
  void Become(bool now_connected, std::chrono::nanoseconds new_rtt = 10ms) {
    rtt = new_rtt;
    connected = now_connected;
    config_.status_change_handler(
        std::static_pointer_cast<CandidatePair>(self.lock()),
        ConnStatus(now_connected ? kConnStatusConnected : kConnStatusDisconnected));
  }
  CandidatePairPtr LastActive() {
    std::lock_guard lock(mu_);
    return active_.empty() ? nullptr : active_.back().lock();
  }
  const CandidatePairConfig& config() const { return config_; }

  std::weak_ptr<ScriptedPair> self;
  std::atomic<bool> connected{false};
  std::atomic<std::chrono::nanoseconds> rtt{10ms};
  std::atomic<std::uint64_t> priority{1};
  std::atomic<bool> closed{false};
  std::atomic<bool> hold_close{false};  // CloseThen keeps its callback in held_close
  std::function<void()> held_close;
  std::atomic<int> opened{0};
  std::atomic<int> probes{0};
  std::atomic<std::size_t> written{0};

 private:
  const CandidatePairConfig config_;
  std::mutex mu_;
  std::vector<std::weak_ptr<CandidatePair>> active_;  // weak: a pair is told about itself
};

class ConnTest : public ::testing::Test {
 protected:
  static AuthConfig Auth(ICEAgentRole role = ICEAgentRole::kControlling,
                         std::uint64_t tie_breaker = 10) {
    AuthConfig auth;
    auth.local_serial = "abc";
    auth.peer_serial = "abd";
    auth.local_ufrag = "lu";
    auth.local_password = "lp";
    auth.peer_ufrag = "pu";
    auth.peer_password = "pp";
    auth.local_role = role;
    auth.local_tie_breaker = tie_breaker;
    auth.peer_tie_breaker = 9;
    return auth;
  }

  // With real pairs on the test's strand instead of scripted ones.
  void Make(bool real_pairs = false) {
    ConnOptions options;
    options.strand = strand_;
    options.now = [this] { return kWallStart + (strand_->Now() - start_); };
    if (real_pairs) {
      options.new_pair = [this](CandidatePairConfig c) -> CandidatePairPtr {
        c.strand = strand_;
        ++created_;
        return NewCandidatePair(std::move(c));
      };
    } else {
      options.new_pair = [this](CandidatePairConfig c) -> CandidatePairPtr {
        auto pair = std::make_shared<ScriptedPair>(std::move(c));
        pair->self = pair;
        pair->priority = priority_of_(*pair);
        pairs_.push_back(pair);
        ++created_;
        return pair;
      };
    }
    conn_ = NewConn({.name = "peer-b", .auth = Auth(), .packet_receiver = {}}, *sock_,
                    std::move(options));
    Run();
  }
  void Run() { strand_->RunPending(); }
  void AddLocal(const CandidateLocalPtr& local) {
    conn_->PostEvent({ConnEventType::kAddLocalCandidate, local});
    Run();
  }
  void Start(const AuthConfig& auth = Auth()) {
    conn_->Start(auth);
    Run();
  }
  void AddRemote(std::string_view endpoint, CandidateType type = kCandidateTypeHost) {
    conn_->AddRemoteCandidate(Remote(endpoint, type));
    Run();
  }
  std::shared_ptr<ScriptedPair> PairTo(std::string_view remote) {
    for (const auto& p : pairs_) {
      if (!p->closed && p->Remote()->Endpoint().String() == remote) return p;
    }
    return nullptr;
  }
  std::vector<std::string> OpenPairs() {
    std::vector<std::string> out;
    for (const auto& p : pairs_) {
      if (!p->closed) out.push_back(p->String());
    }
    return out;
  }
  // Close blocks until the strand has run the close: it runs here meanwhile.
  void CloseConn() {
    auto closed = std::async(std::launch::async, [this] { return conn_->Close(); });
    while (closed.wait_for(0s) != std::future_status::ready) {
      Run();
      std::this_thread::yield();
    }
    EXPECT_FALSE(closed.get());
  }
  void TearDown() override {
    if (conn_ && conn_->State() != "Closed") CloseConn();
  }
  stun::Message Request(std::string_view username = "lu:pu", std::string_view key = "lp",
                        bool priority = true, bool controlling = true, bool controlled = false,
                        std::uint64_t tie_breaker = 20) {
    stun::Message m = stun::Message::New(stun::kBindingRequest).value();
    if (priority) {
      EXPECT_FALSE(stun::PriorityAttr{12345}.AddTo(m));
    }
    EXPECT_FALSE(m.AddUsername(username));
    if (controlling) {
      EXPECT_FALSE(stun::ICEControllingAttr{tie_breaker}.AddTo(m));
    }
    if (controlled) {
      EXPECT_FALSE(stun::ICEControlledAttr{tie_breaker}.AddTo(m));
    }
    EXPECT_FALSE(m.AddMessageIntegrity(key));
    EXPECT_FALSE(m.AddFingerprint());
    return m;
  }
  // Hands the request to the receiver of the current ufrag, as the socket's reader does.
  void Deliver(const stun::Message& m, std::string_view from, bool run = true) {
    auto receiver = local_->UfragReceiver("lu");
    ASSERT_TRUE(receiver);
    ASSERT_FALSE(receiver(m, base::MustParseAddrPort(from)));
    if (run) Run();
  }
  static bool HasLine(const std::string& console, std::string_view text) {
    return console.find(text) != std::string::npos;
  }

  const WallClock::time_point kWallStart = WallClock::from_time_t(1772409630);
  std::shared_ptr<fsm::testing::ManualStrand> strand_ =
      std::make_shared<fsm::testing::ManualStrand>();
  fsm::LoopClock::time_point start_ = strand_->Now();
  std::shared_ptr<Sock> sock_ = Sock::New("abc", std::nullopt);
  std::shared_ptr<FakeLocalCandidate> local_ =
      FakeLocalCandidate::Make(kCandidateTypeHost, "10.0.0.1:5000");
  std::function<std::uint64_t(const ScriptedPair&)> priority_of_ = [](const ScriptedPair&) {
    return 1;
  };
  std::shared_ptr<ConnDefault> conn_;
  std::vector<std::shared_ptr<ScriptedPair>> pairs_;
  int created_ = 0;
};

TEST_F(ConnTest, NewConnectionHasNoPath) {
  Make();
  EXPECT_EQ(conn_->State(), "Down");
  EXPECT_EQ(conn_->GetStatus(), std::make_pair(false, CandidateType{0}));
  EXPECT_EQ(conn_->ActivePathInfo(), (transport::ActivePathInfo{"none", ""}));
  EXPECT_FALSE(conn_->DirectPathSnapshot().active);
  const std::uint8_t bytes[] = {1, 2};
  const std::span<const std::uint8_t> packets[] = {bytes};
  auto [n, err] = conn_->WriteBatch(packets);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(transport::ErrNoDirectPath));
}

// Before the start remote candidates are dropped, and a request queued before a stop finds no
// generation; a local candidate added before the start gets its receiver at the start.
TEST_F(ConnTest, DormantConnectionKeepsNothing) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  Make();
  AddLocal(local_);
  EXPECT_FALSE(local_->UfragReceiver("lu"));
  AddRemote("192.0.2.2:6000");
  EXPECT_EQ(created_, 0);
  Start();
  EXPECT_TRUE(local_->UfragReceiver("lu"));
  auto receiver = local_->UfragReceiver("lu");
  conn_->Stop();
  ASSERT_FALSE(receiver(Request(), base::MustParseAddrPort("192.0.2.9:4000")));
  Run();
  EXPECT_FALSE(local_->UfragReceiver("lu"));
  EXPECT_EQ(created_, 0);
  const std::string console = capture.Console();
  EXPECT_TRUE(HasLine(console, "Ignoring remote candidate for dormant peer peer-b: ")) << console;
  EXPECT_TRUE(
      HasLine(console, "Discarding received STUN binding request: no active ICE generation"))
      << console;
  for (const std::string& line : logging::test::Lines(console)) {
    if (line.find("Start (") == std::string::npos) continue;
    EXPECT_NE(line.find("Start (lu -> pu)"), std::string::npos) << line;
    EXPECT_EQ(line.find("lp"), std::string::npos) << line;
    EXPECT_EQ(line.find("pp"), std::string::npos) << line;
  }
}

// Which local candidates a remote one pairs with: the same family (an IPv4-mapped address
// counts as IPv4), never when it is one of our own endpoints.
TEST_F(ConnTest, PairsFormByFamilyAndSkipOwnEndpoints) {
  struct Case {
    std::string_view remote;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {"192.0.2.2:6000", {"10.0.0.1:5000-192.0.2.2:6000"}},
      {"[2001:db8::2]:6000", {"[2001:db8::1]:5000-[2001:db8::2]:6000"}},
      {"[::ffff:192.0.2.3]:6000", {"10.0.0.1:5000-[::ffff:192.0.2.3]:6000"}},
      {"10.0.0.1:5000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    pairs_.clear();
    Make();
    AddLocal(local_);
    AddLocal(FakeLocalCandidate::Make(kCandidateTypeHost, "[2001:db8::1]:5000"));
    Start();
    AddRemote(c.remote);
    EXPECT_EQ(OpenPairs(), c.pairs);
    for (const auto& p : pairs_) {
      EXPECT_EQ(p->opened, 1);
      EXPECT_EQ(p->probes, 1);
      EXPECT_EQ(p->LastActive(), nullptr);
    }
    CloseConn();
  }
}

TEST_F(ConnTest, LocalCandidateAddedDuringGenerationPairsAtOnce) {
  Make();
  Start();
  AddRemote("192.0.2.2:6000");
  AddRemote("[2001:db8::2]:6000");
  AddLocal(local_);
  EXPECT_EQ(OpenPairs(), std::vector<std::string>{"10.0.0.1:5000-192.0.2.2:6000"});
  EXPECT_TRUE(local_->UfragReceiver("lu"));
  conn_->PostEvent({ConnEventType::kRemoveLocalCandidate, local_});
  Run();
  EXPECT_TRUE(OpenPairs().empty());
  EXPECT_FALSE(local_->UfragReceiver("lu"));
}

// The choice: connected first, lower RTT, then higher priority; no connected pair, no path.
TEST_F(ConnTest, ChoiceOfTheActivePair) {
  struct State {
    bool connected;
    std::chrono::nanoseconds rtt;
    std::uint64_t priority;
  };
  struct Case {
    std::string_view name;
    State a, b, c;
    std::string want;  // remote endpoint; empty: none
  };
  const Case cases[] = {
      {"lowest RTT", {true, 30ms, 9}, {true, 10ms, 1}, {false, 1ms, 99}, "192.0.2.12:6000"},
      {"equal RTT, priority",
       {true, 10ms, 5},
       {true, 10ms, 9},
       {false, 1ms, 99},
       "192.0.2.12:6000"},
      {"only one connected", {false, 1ms, 9}, {false, 1ms, 9}, {true, 50ms, 1}, "192.0.2.13:6000"},
      {"none connected", {false, 1ms, 9}, {false, 1ms, 9}, {false, 1ms, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pairs_.clear();
    Make();
    AddLocal(local_);
    Start();
    AddRemote("192.0.2.11:6000");
    AddRemote("192.0.2.12:6000");
    AddRemote("192.0.2.13:6000");
    ASSERT_EQ(pairs_.size(), 3u);
    const State* states[] = {&c.a, &c.b, &c.c};
    for (int i = 0; i < 3; ++i) {
      pairs_[i]->priority = states[i]->priority;
      pairs_[i]->rtt = states[i]->rtt;
      pairs_[i]->connected = states[i]->connected;
    }
    pairs_[0]->Become(pairs_[0]->connected, pairs_[0]->rtt);
    Run();
    EXPECT_EQ(conn_->State(), c.want.empty() ? "Down" : "Up");
    const auto info = conn_->ActivePathInfo();
    EXPECT_EQ(info.kind, c.want.empty() ? "none" : "direct");
    EXPECT_EQ(info.endpoint, c.want);
    CloseConn();
  }
}

// A selected pair that loses connectivity stops carrying traffic at once; the status event then
// takes the connection down and tells every pair that none is active.
TEST_F(ConnTest, LosingTheSelectedPairTakesThePathDown) {
  Make();
  AddLocal(local_);
  Start();
  AddRemote("192.0.2.11:6000");
  AddRemote("192.0.2.12:6000");
  auto a = PairTo("192.0.2.11:6000");
  a->Become(true, 20ms);
  Run();
  ASSERT_EQ(conn_->State(), "Up");
  for (const auto& p : pairs_) EXPECT_EQ(p->LastActive(), a);
  EXPECT_EQ(conn_->GetStatus(), std::make_pair(true, kCandidateTypeHost));
  const auto snapshot = conn_->DirectPathSnapshot();
  EXPECT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.remote_endpoint, "192.0.2.11:6000");
  EXPECT_EQ(snapshot.rtt, 20ms);
  const std::uint8_t bytes[] = {1};
  const std::span<const std::uint8_t> packets[] = {bytes, bytes};
  EXPECT_EQ(conn_->WriteBatch(packets).first, 2u);
  EXPECT_EQ(a->written, 2u);

  a->connected = false;  // not yet reported
  auto [n, err] = conn_->WriteBatch(packets);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(transport::ErrNoDirectPath));
  EXPECT_EQ(conn_->ActivePathInfo().kind, "direct");
  a->Become(false);
  Run();
  EXPECT_EQ(conn_->State(), "Down");
  EXPECT_EQ(conn_->ActivePathInfo(), (transport::ActivePathInfo{"none", ""}));
  for (const auto& p : pairs_) EXPECT_EQ(p->LastActive(), nullptr);
}

TEST_F(ConnTest, RemovingTheSelectedPairsLocalCandidateClearsThePath) {
  Make();
  AddLocal(local_);
  Start();
  AddRemote("192.0.2.11:6000");
  PairTo("192.0.2.11:6000")->Become(true);
  Run();
  ASSERT_EQ(conn_->State(), "Up");
  conn_->PostEvent({ConnEventType::kRemoveLocalCandidate, local_});
  Run();
  EXPECT_EQ(conn_->State(), "Down");
  EXPECT_TRUE(OpenPairs().empty());
  EXPECT_FALSE(conn_->DirectPathSnapshot().active);
  EXPECT_EQ(conn_->ActivePathInfo().kind, "none");
}

// A pair over a server-reflexive candidate towards a remote already reached from its host base
// replaces the host's pair only with a higher priority.
TEST_F(ConnTest, RedundantPairsKeepTheHigherPriority) {
  struct Case {
    std::uint64_t host_priority, srflx_priority;
    std::string kept;
  };
  const Case cases[] = {
      {9, 5, "10.0.0.1:5000-192.0.2.2:6000"},
      {5, 5, "10.0.0.1:5000-192.0.2.2:6000"},
      {5, 9, "198.51.100.1:7000-192.0.2.2:6000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    pairs_.clear();
    priority_of_ = [&c](const ScriptedPair& p) {
      return p.Local()->Type() == kCandidateTypeHost ? c.host_priority : c.srflx_priority;
    };
    Make();
    AddLocal(local_);
    AddLocal(FakeLocalCandidate::Make(kCandidateTypeServerReflexive, "198.51.100.1:7000", local_));
    Start();
    AddRemote("192.0.2.2:6000");
    ASSERT_EQ(pairs_.size(), 2u);
    EXPECT_EQ(OpenPairs(), std::vector<std::string>{c.kept});
    CloseConn();
  }
}

// A pair that replaces another claims the same remote address on the socket: it opens only once
// the replaced pair's close has ended.
TEST_F(ConnTest, ReplacingPairOpensAfterTheReplacedOneClosed) {
  struct Case {
    std::string name;
    bool by_local;  // else by the host candidate at the peer-reflexive one's address
  };
  const Case cases[] = {
      {"a peer-reflexive remote replaced by the host candidate at its address", false},
      {"a pair replaced by a redundant one of higher priority", true},
  };
  priority_of_ = [](const ScriptedPair& p) {
    return p.Local()->Type() == kCandidateTypeHost ? 5 : 9;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pairs_.clear();
    Make();
    AddLocal(local_);
    Start();
    AddRemote("192.0.2.2:6000", kCandidateTypePeerReflexive);
    ASSERT_EQ(pairs_.size(), 1u);
    const std::shared_ptr<ScriptedPair> replaced = pairs_[0];
    EXPECT_EQ(replaced->opened, 1);
    replaced->hold_close = true;
    if (c.by_local) {
      AddLocal(
          FakeLocalCandidate::Make(kCandidateTypeServerReflexive, "198.51.100.1:7000", local_));
    } else {
      AddRemote("192.0.2.2:6000");
    }
    ASSERT_EQ(pairs_.size(), 2u);
    const std::shared_ptr<ScriptedPair> replacing = pairs_[1];
    ASSERT_TRUE(replaced->closed);
    EXPECT_EQ(replacing->opened, 0);
    EXPECT_EQ(replacing->probes, 0);
    replaced->held_close();
    Run();
    EXPECT_EQ(replacing->opened, 1);
    EXPECT_EQ(replacing->probes, 1);
    EXPECT_FALSE(replacing->closed);
    CloseConn();
  }
}

// A peer's announcements are bounded: 64 remote candidates, 100 pairs, and no endpoint that
// would make this node check an address it must not send to.
TEST_F(ConnTest, RemoteInputIsBounded) {
  Make();
  AddLocal(local_);
  AddLocal(FakeLocalCandidate::Make(kCandidateTypeHost, "10.0.1.1:5000"));
  Start();
  for (int i = 0; i < 70; ++i) AddRemote(fmt::format("192.0.2.{}:6000", i + 1));
  EXPECT_EQ(created_, 128);  // 64 remote candidates with two local candidates each
  EXPECT_EQ(OpenPairs().size(), kMaxCandidatePairs);

  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  pairs_.clear();
  CloseConn();
  Make();
  AddLocal(local_);
  AddLocal(FakeLocalCandidate::Make(kCandidateTypeHost, "[2001:db8::1]:5000"));
  Start();
  created_ = 0;
  for (std::string_view bad :
       {"0.0.0.0:6000", "127.0.0.1:6000", "224.0.0.1:6000", "255.255.255.255:6000", "192.0.2.1:0",
        "[::1]:6000", "[::]:6000", "[ff02::1]:6000", "[::ffff:127.0.0.1]:6000"}) {
    AddRemote(bad);
  }
  AddRemote("192.0.2.1:6000", kCandidateTypeRelay);
  EXPECT_EQ(created_, 0);
  Deliver(Request(), "127.0.0.1:4000");
  EXPECT_EQ(created_, 0);
  const std::string console = capture.Console();
  EXPECT_TRUE(HasLine(console, "Ignoring remote candidate with unusable endpoint for peer peer-b"))
      << console;
  EXPECT_TRUE(HasLine(console, "Ignoring remote relay candidate for peer peer-b")) << console;
  EXPECT_TRUE(HasLine(console,
                      "Discarding received STUN binding request: peer-reflexive "
                      "candidate for 127.0.0.1:4000 refused"))
      << console;
}

TEST_F(ConnTest, SettingTheRemoteListKeepsSharedCandidates) {
  Make();
  AddLocal(local_);
  Start();
  conn_->SetRemoteCandidates({Remote("192.0.2.1:6000"), Remote("192.0.2.2:6000")});
  Run();
  auto kept = PairTo("192.0.2.2:6000");
  ASSERT_TRUE(kept);
  conn_->SetRemoteCandidates({Remote("192.0.2.2:6000"), Remote("192.0.2.3:6000")});
  Run();
  EXPECT_EQ(OpenPairs(), (std::vector<std::string>{"10.0.0.1:5000-192.0.2.2:6000",
                                                   "10.0.0.1:5000-192.0.2.3:6000"}));
  EXPECT_EQ(PairTo("192.0.2.2:6000"), kept);
  conn_->RemoveRemoteCandidate(Remote("192.0.2.2:6000"));
  Run();
  EXPECT_TRUE(kept->closed);
}

TEST_F(ConnTest, BindingRequestChecks) {
  struct Case {
    std::string_view name;
    stun::Message request;
    std::string error;
  };
  const Case cases[] = {
      {"other peer ufrag", Request("lu:xx"), "invalid username, expected: lu:pu, received: lu:xx"},
      {"other password", Request("lu:pu", "other"), "missing or invalid password"},
      {"no priority", Request("lu:pu", "lp", false), "missing priority"},
      {"both roles", Request("lu:pu", "lp", true, true, true),
       "invalid ICE role attributes: both controlling and controlled"},
      {"no role", Request("lu:pu", "lp", true, false, false), "missing ICE role attribute"},
      // We are controlling with 10: a controlling requester with 5 gets the conflict answer.
      {"role conflict", Request("lu:pu", "lp", true, true, false, 5), "role conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::test::LogCapture capture;
    capture.Init({logging::WithLevel(logging::kDebugLevel)});
    local_->sent.clear();
    Make();
    AddLocal(local_);
    Start();
    Deliver(c.request, "192.0.2.9:4000");
    EXPECT_EQ(created_, 0);
    const std::string console = capture.Console();
    EXPECT_TRUE(HasLine(console, "Discarding received STUN binding request: " + c.error))
        << console;
    if (c.error == "role conflict") {
      ASSERT_EQ(local_->sent.size(), 1u);
      stun::ErrorCodeAttr code;
      EXPECT_FALSE(code.GetFrom(local_->sent[0].msg));
      EXPECT_EQ(code.code, stun::kRoleConflictCode);
      EXPECT_EQ(local_->sent[0].to.String(), "192.0.2.9:4000");
    } else {
      EXPECT_TRUE(local_->sent.empty());
    }
    CloseConn();
  }
}

// A correctly signed check from an unknown address teaches a peer-reflexive candidate with the
// check's priority; the pair of the local candidate it arrived on answers it.
TEST_F(ConnTest, UnknownSourceBecomesPeerReflexive) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  Make(/*real_pairs=*/true);
  AddLocal(local_);
  Start();
  // A controlled requester with the larger tie-breaker leaves our controlling role alone.
  Deliver(Request("lu:pu", "lp", true, false, true, 20), "203.0.113.9:4000");
  EXPECT_EQ(created_, 1);
  const std::string console = capture.Console();
  EXPECT_TRUE(HasLine(console,
                      "New remote address detected; creating new peer-reflexive "
                      "candidate for 203.0.113.9:4000"))
      << console;
  EXPECT_TRUE(HasLine(console, "prflx")) << console;
  bool answered = false;
  for (const auto& s : local_->sent) {
    if (s.to.String() == "203.0.113.9:4000" && s.msg.Type() == stun::kBindingSuccess) {
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(HasLine(console, "Discarding received STUN binding request")) << console;
}

// Requests beyond the queue's bound are dropped and counted, never waited for; they do not
// hold up the connection's own events.
TEST_F(ConnTest, BindingRequestFloodIsDroppedAtTheBound) {
  Make();
  AddLocal(local_);
  Start();
  const stun::Message m = Request("lu:xx");
  for (int i = 0; i < 200; ++i) Deliver(m, "192.0.2.9:4000", false);
  EXPECT_EQ(conn_->DroppedBindingRequests(), 200 - fsm::kEventQueueCapacity);
  // The connection's own events still get in: a stop from this thread does not wait for the
  // strand (which only this thread runs).
  conn_->Stop();
  Run();
  EXPECT_FALSE(local_->UfragReceiver("lu"));
  Start();
  Deliver(m, "192.0.2.9:4000");
  EXPECT_EQ(conn_->DroppedBindingRequests(), 200 - fsm::kEventQueueCapacity);
}

TEST_F(ConnTest, EveryMinuteChecksOnlyWhenUp) {
  Make();
  AddLocal(local_);
  Start();
  AddRemote("192.0.2.11:6000");
  auto a = PairTo("192.0.2.11:6000");
  strand_->Advance(60s);
  EXPECT_EQ(a->probes, 1);  // the first check only
  a->Become(true);
  Run();
  ASSERT_EQ(conn_->State(), "Up");
  strand_->Advance(60s);
  EXPECT_EQ(a->probes, 2);
}

TEST_F(ConnTest, StartInUpGoesDownAndDropsTheGeneration) {
  Make();
  AddLocal(local_);
  Start();
  AddRemote("192.0.2.11:6000");
  auto a = PairTo("192.0.2.11:6000");
  a->Become(true);
  Run();
  ASSERT_EQ(conn_->State(), "Up");
  AuthConfig next = Auth();
  next.local_ufrag = "lu2";
  Start(next);
  EXPECT_EQ(conn_->State(), "Down");
  EXPECT_TRUE(a->closed);
  EXPECT_EQ(conn_->ActivePathInfo().kind, "none");
  EXPECT_FALSE(local_->UfragReceiver("lu"));
  EXPECT_TRUE(local_->UfragReceiver("lu2"));
  // The new generation has no remote candidates until the peer sends them again.
  EXPECT_TRUE(OpenPairs().empty());
}

TEST_F(ConnTest, CloseEndsPairsAndLaterCallsDoNotBlock) {
  Make();
  AddLocal(local_);
  Start();
  AddRemote("192.0.2.11:6000");
  auto a = PairTo("192.0.2.11:6000");
  CloseConn();
  EXPECT_TRUE(a->closed);
  EXPECT_EQ(conn_->State(), "Closed");
  EXPECT_FALSE(local_->UfragReceiver("lu"));
  EXPECT_FALSE(conn_->Close());  // returns at once: the loop has ended
  for (std::size_t i = 0; i < 2 * fsm::kEventQueueCapacity; ++i) {
    conn_->AddRemoteCandidate(Remote("192.0.2.12:6000"));
  }
  Run();
  EXPECT_EQ(created_, 1);
}

TEST(DirectPathSnapshotTest, EqualIdentity) {
  const DirectPathSnapshot active{.active = true,
                                  .local_candidate_type = kCandidateTypeHost,
                                  .remote_candidate_type = kCandidateTypeHost,
                                  .local_endpoint = "10.0.0.1:5000",
                                  .remote_endpoint = "192.0.2.1:6000",
                                  .rtt = 10ms};
  auto with = [&](auto change) {
    DirectPathSnapshot s = active;
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    DirectPathSnapshot a, b;
    bool want;
  };
  const Case cases[] = {
      {"inactive, other fields differ", DirectPathSnapshot{},
       with([](auto& s) { s.active = false; }), true},
      {"rtt only", active, with([](auto& s) { s.rtt = 99ms; }), true},
      {"activity", active, DirectPathSnapshot{}, false},
      {"local type", active,
       with([](auto& s) { s.local_candidate_type = kCandidateTypeServerReflexive; }), false},
      {"remote type", active,
       with([](auto& s) { s.remote_candidate_type = kCandidateTypePeerReflexive; }), false},
      {"local endpoint", active, with([](auto& s) { s.local_endpoint = "10.0.0.2:5000"; }), false},
      {"remote endpoint", active, with([](auto& s) { s.remote_endpoint = "192.0.2.2:6000"; }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.EqualIdentity(c.b), c.want);
    EXPECT_EQ(c.b.EqualIdentity(c.a), c.want);
  }
}

}  // namespace
}  // namespace cv::ice
