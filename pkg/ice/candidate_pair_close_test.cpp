#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "pkg/ice/candidate_pair.h"
#include "pkg/ice/candidate_testing.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {
namespace {

using testing::FakeLocalCandidate;

stun::Message FloodRequest() {
  stun::Message m = stun::Message::New(stun::kBindingRequest).value();
  EXPECT_FALSE(stun::PriorityAttr{1862270975}.AddTo(m));
  EXPECT_FALSE(m.AddUsername("lu:pu"));
  EXPECT_FALSE(stun::ICEControllingAttr{99}.AddTo(m));
  EXPECT_FALSE(stun::UseCandidateAttr{}.AddTo(m));
  EXPECT_FALSE(m.AddMessageIntegrity("lp"));
  EXPECT_FALSE(m.AddFingerprint());
  return m;
}

// Pairs on executor strands opened, probed, re-pointed and closed at once while their peers'
// checks pour in from another thread: every Close returns and the executor still runs tasks.
TEST(CandidatePairCloseTest, CloseReturnsUnderFloodingChecks) {
  constexpr int kPairs = 200;
  AuthConfig auth;
  auth.local_ufrag = "lu";
  auth.local_password = "lp";
  auth.peer_ufrag = "pu";
  auth.peer_password = "pp";
  auth.EnsureRoleState();
  std::vector<std::shared_ptr<CandidatePairDefault>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto local = FakeLocalCandidate::Make(kCandidateTypeHost, "10.0.0.1:5000");
    auto remote = std::make_shared<CandidateImpl>(CandidateImpl::Config{
        .type = kCandidateTypeHost,
        .interface_name = {},
        .endpoint = base::MustParseAddrPort("10.0.1.1:" + std::to_string(1000 + i)),
        .foundation_override = {},
        .priority_override = 0});
    pairs.push_back(NewCandidatePair({.log = logging::NoLogger(),
                                      .stun_log = logging::NoLogger(),
                                      .local_candidate = local,
                                      .remote_candidate = remote,
                                      .auth = auth,
                                      .timing = std::nullopt,
                                      .packet_receiver = {},
                                      .status_change_handler = [](auto&, auto&) {},
                                      .strand = nullptr,
                                      .now = nullptr}));
  }
  const stun::Message request = FloodRequest();
  std::thread flood([&] {
    for (int round = 0; round < 20; ++round) {
      for (const auto& pair : pairs) {
        pair->HandleSTUNBindingRequest(request, pair->Remote()->Endpoint())
            .IgnoreError();  // answered or not, only the race matters here
      }
    }
  });
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i]->ActivePair(pairs[(i + 1) % pairs.size()]);
    pairs[i]->Open();
    ASSERT_FALSE(pairs[i]->Probe());
    if (i % 2 == 0) pairs[i]->ActivePair(nullptr);
  }
  for (const auto& pair : pairs) ASSERT_FALSE(pair->Close());
  flood.join();
  std::promise<void> ran;
  base::Executor::Get().Post([&ran] { ran.set_value(); });
  ran.get_future().wait();
  for (const auto& pair : pairs) EXPECT_EQ(pair->State(), "Closed");
}

}  // namespace
}  // namespace cv::ice
