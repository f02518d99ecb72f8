#include "pkg/ice/candidate_pair.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "logging/test_capture.h"
#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/ice/candidate_testing.h"
#include "pkg/ice/tz_testing.h"
#include "pkg/stun/attributes.h"
#include "tests/testsupport/shell.h"

namespace cv::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalCandidate;

constexpr char kLocal[] = "10.0.0.1:5000";
constexpr char kRemote[] = "10.0.0.2:6000";
constexpr auto kPairControlling = ICEAgentRole::kControlling;
constexpr auto kPairControlled = ICEAgentRole::kControlled;

std::shared_ptr<Candidate> RemoteOf(CandidateType type, std::string_view endpoint = kRemote) {
  return std::make_shared<CandidateImpl>(
      CandidateImpl::Config{.type = type,
                            .interface_name = {},
                            .endpoint = base::MustParseAddrPort(endpoint),
                            .foundation_override = {},
                            .priority_override = 0});
}

struct PairNotice {
  CandidatePairPtr pair;
  ConnStatus status;
};

class CandidatePairTest : public ::testing::Test {
 protected:
  std::shared_ptr<CandidatePairDefault> Make(ICEAgentRole role,
                                             CandidateType remote_type = kCandidateTypeHost,
                                             bool logged = false) {
    AuthConfig auth;
    auth.local_serial = "abc";
    auth.peer_serial = "abd";
    auth.local_ufrag = "lu";
    auth.local_password = "lp";
    auth.peer_ufrag = "pu";
    auth.peer_password = "pp";
    auth.local_role = role;
    auth.local_tie_breaker = 10;
    auth.peer_tie_breaker = 9;
    auth.EnsureRoleState();
    auth_ = auth;
    std::optional<logging::Logger> log;
    if (!logged) log = logging::NoLogger();
    pair_ = NewCandidatePair({.log = log,
                              .stun_log = log,
                              .local_candidate = local_,
                              .remote_candidate = RemoteOf(remote_type),
                              .auth = auth,
                              .timing = std::nullopt,
                              .packet_receiver = {},
                              .status_change_handler =
                                  [this](const CandidatePairPtr& p, const ConnStatus& s) {
                                    notices_.push_back({p, s});
                                  },
                              .strand = strand_,
                              .now = [this] { return kWallStart + (strand_->Now() - start_); }});
    return pair_;
  }
  // The creator's order: no active pair, open, probe.
  void Start(CandidatePairPtr active = nullptr) {
    pair_->ActivePair(std::move(active));
    pair_->Open();
    ASSERT_FALSE(pair_->Probe());
    strand_->RunPending();
  }
  std::size_t Sent() {
    std::lock_guard lock(local_->mu);
    return local_->sent.size();
  }
  const FakeLocalCandidate::SentSTUN& SentAt(std::size_t i) { return local_->sent.at(i); }
  void AdvanceUntilSent(std::size_t n, std::chrono::nanoseconds step = 1ms) {
    for (int i = 0; i < 100000 && Sent() < n; ++i) strand_->Advance(step);
  }
  // Answers request i as the peer does.
  void AnswerSuccess(std::size_t i) {
    const auto& s = SentAt(i);
    stun::Message m = stun::Message::WithTransactionID(stun::kBindingSuccess, s.msg.ID());
    ASSERT_FALSE((stun::XorMappedAddress{base::MustParseAddrPort("192.0.2.7:7000")}.AddTo(m)));
    ASSERT_FALSE(m.AddMessageIntegrity("pp"));
    ASSERT_FALSE(m.AddFingerprint());
    ASSERT_FALSE(s.receiver(m, s.to));
    strand_->RunPending();
  }
  void AnswerError(std::size_t i, int code, std::string_view key = "pp") {
    const auto& s = SentAt(i);
    stun::Message m = stun::Message::WithTransactionID(stun::kBindingError, s.msg.ID());
    ASSERT_FALSE((stun::ErrorCodeAttr{code, ""}.AddTo(m)));
    ASSERT_FALSE(m.AddMessageIntegrity(key));
    ASSERT_FALSE(m.AddFingerprint());
    ASSERT_FALSE(s.receiver(m, s.to));
    strand_->RunPending();
  }
  // Runs the check that is out (request `from` on) to success with RTTs 10 ms and 40 ms or a bit
  // more (the retransmission leaves between two steps of the clock).
  void SucceedCheck(std::size_t from) {
    ASSERT_EQ(Sent(), from + 1);
    strand_->Advance(10ms);
    AnswerSuccess(from);
    AdvanceUntilSent(from + 2);
    strand_->Advance(40ms);
    AnswerSuccess(from + 1);
  }
  // Lets the check that is out run into its deadline.
  void RunOutCheck() {
    const std::size_t sent = Sent();
    for (int i = 0; i < 200 && (pair_->State() == "In-Progress" || pair_->State() == "Refreshing");
         ++i) {
      strand_->Advance(100ms);
    }
    EXPECT_LT(strand_->Now() - start_, 1h);
    EXPECT_GT(Sent(), sent);
  }
  stun::Message PeerRequest(std::string_view username, std::string_view key, bool controlling,
                            std::uint64_t tie_breaker, bool use_candidate,
                            std::optional<std::uint32_t> counter = std::nullopt) {
    stun::Message m = stun::Message::New(stun::kBindingRequest).value();
    if (counter) {
      EXPECT_FALSE(stun::TransactionTransmitCounterAttr{*counter}.AddTo(m));
    }
    EXPECT_FALSE(stun::PriorityAttr{1862270975}.AddTo(m));
    EXPECT_FALSE(m.AddUsername(username));
    if (controlling) {
      EXPECT_FALSE(stun::ICEControllingAttr{tie_breaker}.AddTo(m));
    } else {
      EXPECT_FALSE(stun::ICEControlledAttr{tie_breaker}.AddTo(m));
    }
    if (use_candidate) {
      EXPECT_FALSE(stun::UseCandidateAttr{}.AddTo(m));
    }
    EXPECT_FALSE(m.AddMessageIntegrity(key));
    EXPECT_FALSE(m.AddFingerprint());
    return m;
  }
  void Close() {
    bool done = false;
    pair_->CloseThen([&done] { done = true; });
    strand_->RunPending();
    EXPECT_TRUE(done);
    EXPECT_EQ(pair_->State(), "Closed");
  }
  void TearDown() override {
    if (pair_ && pair_->State() != "Closed") Close();
  }

  const WallClock::time_point kWallStart = WallClock::from_time_t(1772409630);  // 00:00:30 UTC
  std::shared_ptr<fsm::testing::ManualStrand> strand_ =
      std::make_shared<fsm::testing::ManualStrand>();
  fsm::LoopClock::time_point start_ = strand_->Now();
  std::shared_ptr<FakeLocalCandidate> local_ = FakeLocalCandidate::Make(kCandidateTypeHost, kLocal);
  AuthConfig auth_;
  std::shared_ptr<CandidatePairDefault> pair_;
  std::vector<PairNotice> notices_;
};

// Another pair of the same connection, as the active one.
std::shared_ptr<CandidatePairDefault> OtherPair(const std::shared_ptr<fsm::Strand>& strand) {
  return NewCandidatePair(
      {.log = logging::NoLogger(),
       .stun_log = logging::NoLogger(),
       .local_candidate = FakeLocalCandidate::Make(kCandidateTypeHost, "10.0.0.1:5001"),
       .remote_candidate = RemoteOf(kCandidateTypeHost),
       .auth = {},
       .timing = std::nullopt,
       .packet_receiver = {},
       .status_change_handler = nullptr,
       .strand = strand,
       .now = nullptr});
}

TEST_F(CandidatePairTest, NominationOnBothSides) {
  struct Case {
    std::string_view name;
    ICEAgentRole role;
    bool other_active;
    bool use_candidate;  // on the first check
    ConnStatus status;   // after the check
  };
  const Case cases[] = {
      {"controlling, none active", kPairControlling, false, true, "connected"},
      {"controlling, another active", kPairControlling, true, false, "disconnected"},
      {"controlled", kPairControlled, false, false, "disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    local_->sent.clear();
    auto other = OtherPair(strand_);
    Make(c.role);
    Start(c.other_active ? other : nullptr);
    EXPECT_EQ(local_->registrations,
              (std::vector<std::string>{"+stun 10.0.0.2:6000", "+packet 10.0.0.2:6000"}));
    ASSERT_EQ(Sent(), 1u);
    EXPECT_EQ(SentAt(0).msg.Has(stun::kAttrUseCandidate), c.use_candidate);
    EXPECT_EQ(SentAt(0).msg.Has(stun::kAttrICEControlling), c.role == kPairControlling);
    SucceedCheck(0);
    EXPECT_EQ(pair_->State(), "Succeeded");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].status, "connected");
    EXPECT_EQ(notices_[0].pair, pair_);
    EXPECT_EQ(pair_->Status(), c.status);
    EXPECT_EQ(pair_->RTT(), c.status == "connected" ? 10ms : std::chrono::nanoseconds::max());
    if (c.role == kPairControlled) {
      // The peer's nomination connects the pair and reports once.
      for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(pair_->HandleSTUNBindingRequest(PeerRequest("lu:pu", "lp", true, 5, true),
                                                     base::MustParseAddrPort(kRemote)));
        strand_->RunPending();
      }
      EXPECT_EQ(pair_->Status(), "connected");
      EXPECT_EQ(pair_->RTT(), 10ms);
      ASSERT_EQ(notices_.size(), 2u);
      EXPECT_EQ(notices_[1].status, "connected");
    }
    Close();
    other->CloseThen([] {});
    strand_->RunPending();
    EXPECT_EQ(local_->registrations.back(), "-packet 10.0.0.2:6000");
    local_->registrations.clear();
  }
}

TEST_F(CandidatePairTest, RefreshDelaysFollowTheActivePair) {
  struct Case {
    bool active;
    std::chrono::nanoseconds low, high;
  };
  const Case cases[] = {{true, 2500ms, 7500ms}, {false, 12500ms, 37500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    local_->sent.clear();
    auto other = OtherPair(strand_);
    Make(kPairControlling);
    Start();
    SucceedCheck(0);
    // The change restarts the timer with the interval that now applies.
    pair_->ActivePair(c.active ? CandidatePairPtr(pair_) : CandidatePairPtr(other));
    strand_->RunPending();
    for (int round = 0; round < 3; ++round) {
      const std::size_t sent = Sent();
      const auto from = strand_->Now();
      AdvanceUntilSent(sent + 1, 10ms);
      ASSERT_EQ(Sent(), sent + 1);
      const auto waited = strand_->Now() - from;
      EXPECT_GE(waited, c.low);
      EXPECT_LT(waited, c.high + 10ms);
      EXPECT_EQ(pair_->State(), "Refreshing");
      EXPECT_EQ(SentAt(sent).msg.Has(stun::kAttrUseCandidate), c.active);
      SucceedCheck(sent);
      EXPECT_EQ(pair_->State(), "Succeeded");
    }
    EXPECT_EQ(notices_.size(), 1u);
    Close();
    other->CloseThen([] {});
    strand_->RunPending();
    notices_.clear();
  }
}

TEST_F(CandidatePairTest, FailuresReportOnlyAfterConnected) {
  Make(kPairControlling);
  Start();
  RunOutCheck();
  EXPECT_EQ(pair_->State(), "Waiting");
  EXPECT_TRUE(notices_.empty());
  const std::size_t sent = Sent();
  ASSERT_FALSE(pair_->Probe());
  strand_->RunPending();
  SucceedCheck(sent);
  ASSERT_EQ(notices_.size(), 1u);
  AdvanceUntilSent(Sent() + 1, 10ms);
  EXPECT_EQ(pair_->State(), "Refreshing");
  RunOutCheck();
  EXPECT_EQ(pair_->State(), "Waiting");
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].status, "disconnected");
  EXPECT_EQ(pair_->Status(), "disconnected");
}

TEST_F(CandidatePairTest, ScheduleChecksOnlyWhatTheActivePairAllows) {
  // abc/abd: second 12 of every minute, minute 12 of every hour; the wall clock starts 00:00:30.
  struct Case {
    bool some_active;
    std::chrono::nanoseconds first_check;  // after the failed first check
  };
  const Case cases[] = {{false, 42s}, {true, 11min + 42s}};
  testing::ScopedTZ tz("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.some_active);
    local_->sent.clear();
    strand_ = std::make_shared<fsm::testing::ManualStrand>();
    start_ = strand_->Now();
    auto other = OtherPair(strand_);
    Make(kPairControlling);
    Start(c.some_active ? other : nullptr);
    RunOutCheck();
    ASSERT_EQ(pair_->State(), "Waiting");
    const std::size_t sent = Sent();
    AdvanceUntilSent(sent + 1, 100ms);
    EXPECT_GE(strand_->Now() - start_, c.first_check);
    EXPECT_LT(strand_->Now() - start_, c.first_check + 100ms);
    EXPECT_EQ(pair_->State(), "In-Progress");
    Close();
    other->CloseThen([] {});
    strand_->RunPending();
    EXPECT_EQ(strand_->Armed(), 0);
  }
}

TEST_F(CandidatePairTest, AnswersPeerChecks) {
  struct Case {
    std::string_view name;
    stun::Message request;
    std::string_view error;  // empty: answered
  };
  const Case cases[] = {
      {"counter echoed", PeerRequest("lu:pu", "lp", true, 5, false, 0x0300), ""},
      {"no counter", PeerRequest("lu:pu", "lp", true, 5, false), ""},
      {"ufrags swapped", PeerRequest("pu:lu", "lp", true, 5, false),
       "invalid username, expected: lu:pu, received: pu:lu"},
      {"other password", PeerRequest("lu:pu", "xx", true, 5, false), "missing or invalid password"},
  };
  Make(kPairControlled);
  pair_->Open();
  strand_->RunPending();
  ASSERT_EQ(pair_->State(), "Waiting");
  const base::AddrPort source = base::MustParseAddrPort("192.0.2.44:4444");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sent = Sent();
    base::Error err = pair_->HandleSTUNBindingRequest(c.request, source);
    strand_->RunPending();
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(Sent(), sent);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_GE(Sent(), sent + 1);
    const auto& answer = SentAt(sent);
    EXPECT_EQ(answer.to, source);
    EXPECT_EQ(answer.msg.Type(), stun::kBindingSuccess);
    EXPECT_EQ(answer.msg.ID(), c.request.ID());
    stun::XorMappedAddress mapped;
    ASSERT_FALSE(mapped.GetFrom(answer.msg));
    EXPECT_EQ(mapped.addr, source);
    auto counter_bytes = [](const stun::Message& m) {
      auto v = m.Get(stun::kAttrTransactionTransmitCounter);
      return v ? base::HexLower(*v) : std::string("none");
    };
    EXPECT_EQ(counter_bytes(answer.msg), counter_bytes(c.request));
    EXPECT_FALSE(answer.msg.CheckMessageIntegrity("lp"));
    EXPECT_FALSE(answer.msg.CheckFingerprint());
  }
  // The first answered request made the waiting pair check back at once.
  EXPECT_EQ(pair_->State(), "In-Progress");
  EXPECT_EQ(SentAt(1).msg.Type(), stun::kBindingRequest);
}

TEST_F(CandidatePairTest, RoleSwitchMovesThePriorityByOne) {
  struct Case {
    CandidateType remote_type;
    std::int64_t delta;  // controlled minus controlling: only the (G > D) term moves
  };
  // Local host 2130706431; a remote host has the same priority, a prflx one 1862270975.
  const Case cases[] = {{kCandidateTypeHost, 0}, {kCandidateTypePeerReflexive, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.remote_type});
    Make(kPairControlling, c.remote_type);
    const std::uint64_t before = pair_->Priority();
    auth_.SetLocalRole(kPairControlled);
    EXPECT_FALSE(pair_->IsControlling());
    EXPECT_EQ(static_cast<std::int64_t>(pair_->Priority() - before), c.delta);
    Close();
  }
  // 2^32 * min + 2 * max + (G > D).
  Make(kPairControlling, kCandidateTypePeerReflexive);
  EXPECT_EQ(pair_->Priority(), (std::uint64_t{1862270975} << 32) + 2 * 2130706431ull + 1);
}

// A signed 487 ends the check; the pair checks again at once in the other role.
TEST_F(CandidatePairTest, RoleConflictAnswerSwitchesAndChecksAgain) {
  struct Case {
    std::string_view name;
    bool refreshing;       // the conflict answers a refresh check
    bool switched_before;  // another check switched the role while this one ran
  };
  const Case cases[] = {
      {"first check", false, false},
      {"first check, switched meanwhile", false, true},
      {"refresh check", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_->sent.clear();
    Make(kPairControlling);
    Start();
    if (c.refreshing) {
      SucceedCheck(0);
      AdvanceUntilSent(Sent() + 1, 10ms);
      ASSERT_EQ(pair_->State(), "Refreshing");
    }
    const std::size_t sent = Sent();
    ASSERT_TRUE(SentAt(sent - 1).msg.Has(stun::kAttrICEControlling));
    if (c.switched_before) auth_.SetLocalRole(kPairControlled);
    AnswerError(sent - 1, 487);
    EXPECT_EQ(auth_.LocalRoleValue(), kPairControlled);
    ASSERT_EQ(Sent(), sent + 1);
    const stun::Message& again = SentAt(sent).msg;
    EXPECT_TRUE(again.Has(stun::kAttrICEControlled));
    EXPECT_FALSE(again.Has(stun::kAttrICEControlling));
    EXPECT_FALSE(again.Has(stun::kAttrUseCandidate));
    EXPECT_EQ(pair_->State(), c.refreshing ? "Refreshing" : "In-Progress");
    Close();
  }
}

bool HasLine(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CandidatePairTest, ErrorAnswerAndRoleLines) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kSillyLevel)});
  Make(kPairControlling, kCandidateTypeHost, true);
  Start();
  AnswerError(0, 400);  // recorded; the role conflict below ends the check
  AnswerError(0, 487);
  pair_->UpdatePeerName("");
  pair_->UpdatePeerName("peer-b");
  // The peer, controlling with a larger tie-breaker, wins: we stay controlled.
  ASSERT_EQ(pair_
                ->HandleSTUNBindingRequest(PeerRequest("lu:pu", "lp", true, 11, false),
                                           base::MustParseAddrPort(kRemote))
                .Message(),
            "");
  auth_.SetLocalRole(kPairControlling);
  ASSERT_FALSE(pair_->HandleSTUNBindingRequest(PeerRequest("lu:pu", "lp", true, 12, false),
                                               base::MustParseAddrPort(kRemote)));
  // Both controlled, the peer's tie-breaker 11 not smaller than ours: refused with 487.
  EXPECT_EQ(pair_
                ->HandleSTUNBindingRequest(PeerRequest("lu:pu", "lp", false, 11, false),
                                           base::MustParseAddrPort(kRemote))
                .Message(),
            "role conflict");
  EXPECT_EQ(SentAt(Sent() - 1).msg.Type(), stun::kBindingError);
  strand_->RunPending();
  const auto lines = logging::test::LinesWithoutTime(capture.Console());
  EXPECT_TRUE(HasLine(lines, "10.0.0.1:5000-10.0.0.2:6000")) << capture.Console();
  EXPECT_TRUE(HasLine(
      lines, "Received STUN role conflict from 10.0.0.2:6000; switching local role to controlled"))
      << capture.Console();
  EXPECT_TRUE(HasLine(lines,
                      "Detected STUN role conflict on 10.0.0.2:6000; switching local role to "
                      "controlled"))
      << capture.Console();
  EXPECT_TRUE(HasLine(lines, "peer-b | Pair")) << capture.Console();
}

TEST_F(CandidatePairTest, OtherErrorAnswersFailTheCheck) {
  struct Case {
    int code;
    std::string_view key;
    std::string_view reason;  // empty: no error answer reaches the pair
  };
  const Case cases[] = {{400, "pp", "Bad Request"}, {487, "forged", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    logging::test::LogCapture capture;
    capture.Init({logging::WithLevel(logging::kSillyLevel)});
    local_->sent.clear();
    Make(kPairControlling, kCandidateTypeHost, true);
    Start();
    AnswerError(0, c.code, c.key);
    EXPECT_EQ(auth_.LocalRoleValue(), kPairControlling);
    EXPECT_EQ(pair_->State(), "In-Progress");
    RunOutCheck();
    EXPECT_EQ(pair_->State(), "Waiting");
    Close();
    // An answer that does not verify with the peer's password counts as never received.
    const auto lines = logging::test::LinesWithoutTime(capture.Console());
    EXPECT_EQ(HasLine(lines, "Received STUN error response"), !c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_TRUE(HasLine(
          lines, fmt::format("Received STUN error response from 10.0.0.2:6000: {}", c.reason)))
          << capture.Console();
    }
  }
}

TEST_F(CandidatePairTest, CloseInProgressCancelsTheCheck) {
  Make(kPairControlling);
  Start();
  ASSERT_EQ(pair_->State(), "In-Progress");
  Close();
  EXPECT_EQ(local_->registrations,
            (std::vector<std::string>{"+stun 10.0.0.2:6000", "+packet 10.0.0.2:6000",
                                      "-stun 10.0.0.2:6000", "-packet 10.0.0.2:6000"}));
  strand_->Advance(10s);
  EXPECT_EQ(Sent(), 1u);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(strand_->Armed(), 0);
}

TEST_F(CandidatePairTest, RegistrationErrorRollsBackAndStaysDown) {
  local_->register_packet_error = base::Error::New("taken");
  Make(kPairControlling);
  Start();
  EXPECT_EQ(pair_->State(), "Down");
  EXPECT_EQ(local_->registrations,
            (std::vector<std::string>{"+stun 10.0.0.2:6000", "-stun 10.0.0.2:6000"}));
  EXPECT_EQ(Sent(), 0u);
}

// The check on the wire, read by Python's own hmac and zlib.
TEST_F(CandidatePairTest, CheckBytesVerifyWithPython) {
  Make(kPairControlling);
  Start();
  ASSERT_EQ(Sent(), 1u);
  const std::string hex = base::HexLower(SentAt(0).msg.Raw());
  const std::string script = R"PY(
import hmac, hashlib, struct, sys, zlib
raw = bytes.fromhex(sys.argv[1])
attrs = []; at = 20
while at < len(raw):
    t, n = struct.unpack('>HH', raw[at:at+4]); attrs.append((t, at, raw[at+4:at+4+n])); at += 4 + (n + 3) // 4 * 4
out = []
for t, start, value in attrs:
    out.append('%04x' % t)
    if t == 0x0024: out.append(str(struct.unpack('>I', value)[0]))
    if t == 0x0006: out.append(value.decode())
    if t == 0x802a: out.append(str(struct.unpack('>Q', value)[0]))
    if t == 0x0008:
        head = bytearray(raw[:start]); head[2:4] = struct.pack('>H', start - 20 + 24)
        assert hmac.new(b'pp', bytes(head), hashlib.sha1).digest() == value, 'integrity'
    if t == 0x8028:
        assert struct.pack('>I', zlib.crc32(raw[:start]) ^ 0x5354554e) == value, 'fingerprint'
print(' '.join(out))
)PY";
  const auto result =
      testsupport::RunShell("/usr/bin/python3 -c " + testsupport::ShellQuote(script) + " " + hex);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "8025 0024 1862270975 0006 pu:lu 802a 10 0025 0008 8028\n");
}

// A pair with fixed answers, for the ordering.
class FixedPair : public CandidatePair {
 public:
  FixedPair(bool connected, std::chrono::nanoseconds rtt, std::uint64_t priority)
      : connected_(connected), rtt_(rtt), priority_(priority) {}
  void ActivePair(CandidatePairPtr) override {}
  base::Error Close() override { return {}; }
  void CloseThen(std::function<void()> done) override { done(); }
  bool Equal(const CandidatePair* other) const override { return other == this; }
  bool IsControlling() const override { return true; }
  bool IsRedundant(const CandidatePair&) const override { return false; }
  CandidateLocalPtr Local() const override { return nullptr; }
  void Open() override {}
  std::uint64_t Priority() const override { return priority_; }
  base::Error Probe() override { return {}; }
  std::chrono::nanoseconds RTT() const override {
    return connected_ ? rtt_ : std::chrono::nanoseconds::max();
  }
  std::shared_ptr<Candidate> Remote() const override { return nullptr; }
  ConnStatus Status() const override {
    return ConnStatus(connected_ ? kConnStatusConnected : kConnStatusDisconnected);
  }
  std::string String() const override { return ""; }
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>>) override {
    return {0, {}};
  }

 private:
  bool connected_;
  std::chrono::nanoseconds rtt_;
  std::uint64_t priority_;
};

TEST(CompareCandidatePairsTest, ConnectedByRTTThenPriority) {
  struct Case {
    FixedPair a, b;
    int want;
  };
  const Case cases[] = {
      {{true, 10ms, 1}, {true, 30ms, 9}, -1},          {{true, 30ms, 9}, {true, 10ms, 1}, 1},
      {{false, 1ms, 9}, {true, 30ms, 1}, 1},           {{false, 1ms, 9}, {false, 1ms, 5}, -1},
      {{false, 1ms, 5}, {false, 1ms, 9}, 1},           {{true, 10ms, 5}, {true, 10ms, 5}, 0},
      {{true, 10ms, 1ull << 63}, {true, 10ms, 1}, -1},  // unsigned priorities
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(CompareCandidatePairs(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace cv::ice
