#include "pkg/ice/candidate_srflx.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/ice/candidate_testing.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalCandidate;

constexpr char kHost[] = "10.0.0.2:40000";
const std::vector<std::string> kServers{"stun:192.0.2.1:3478", "stun:192.0.2.2:3478",
                                        "stun:192.0.2.3:3478"};

struct Notice {
  bool added;
  std::string endpoint;  // the candidate's endpoint when it was announced
};

class SrflxTest : public ::testing::Test {
 protected:
  std::shared_ptr<CandidateLocalSrflx> Make(std::vector<std::string> urls = kServers) {
    auto srflx = CandidateLocalSrflx::New(
        host_, std::move(urls), stun::DefaultTiming, logging::NoLogger(),
        [this](const CandidateLocalPtr& base, const CandidateLocalPtr& added,
               const CandidateLocalPtr& removed) {
          EXPECT_EQ(base, host_);
          const auto& c = added ? added : removed;
          notices_.push_back({added != nullptr, c->Endpoint().String()});
        },
        {.strand = strand_, .resolver = nullptr});
    srflx_ = srflx;
    return srflx;
  }
  std::size_t Sent() {
    std::lock_guard lock(host_->mu);
    return host_->sent.size();
  }
  // Answers the requests from `from` on (two successes are needed) with the mapped address.
  void AnswerFrom(std::size_t from, std::string_view mapped) {
    for (int i = 0; i < 10000 && Sent() < from + 2; ++i) strand_->Advance(1ms);
    ASSERT_GE(Sent(), from + 2);
    for (std::size_t i = from; i < from + 2; ++i) {
      stun::Message m =
          stun::Message::WithTransactionID(stun::kBindingSuccess, host_->sent[i].msg.ID());
      ASSERT_FALSE((stun::XorMappedAddress{base::MustParseAddrPort(mapped)}.AddTo(m)));
      ASSERT_FALSE(m.AddFingerprint());
      ASSERT_FALSE(host_->sent[i].receiver(m, host_->sent[i].to));
    }
    strand_->RunPending();
  }
  // Moves the clock in small steps until the refresh request has gone out.
  void AdvanceUntilRefreshing() {
    for (int i = 0; i < 1000 && srflx_->State() != "Refreshing"; ++i) strand_->Advance(100ms);
    ASSERT_EQ(srflx_->State(), "Refreshing");
  }
  void CloseNow() {
    bool done = false;
    srflx_->CloseThen([&done] { done = true; });
    strand_->RunPending();
    EXPECT_TRUE(done);
  }

  std::shared_ptr<fsm::testing::ManualStrand> strand_ =
      std::make_shared<fsm::testing::ManualStrand>();
  std::shared_ptr<FakeLocalCandidate> host_ = FakeLocalCandidate::Make(kCandidateTypeHost, kHost);
  std::shared_ptr<CandidateLocalSrflx> srflx_;
  std::vector<Notice> notices_;
};

TEST_F(SrflxTest, UnansweredTriesGoToTheServersInTurn) {
  auto srflx = Make();
  srflx->Open();
  strand_->RunPending();
  for (int i = 0; i < 6; ++i) strand_->Advance(100s);
  std::vector<std::string> order;
  for (const auto& s : host_->sent) {
    if (order.empty() || order.back() != s.to.String()) order.push_back(s.to.String());
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "192.0.2.1:3478");
  EXPECT_EQ(order[1], "192.0.2.2:3478");
  EXPECT_EQ(order[2], "192.0.2.3:3478");
  EXPECT_EQ(order[3], "192.0.2.1:3478");
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(srflx->Status(), kConnStatusDisconnected);  // still the host's address
  CloseNow();
}

TEST_F(SrflxTest, ShrunkServerListWrapsTheNextIndex) {
  auto srflx = Make();
  srflx->Open();
  strand_->RunPending();
  // The first try failed: the next index is 1.
  strand_->Advance(10s);
  ASSERT_EQ(srflx->State(), "Unbound");
  ASSERT_FALSE(srflx->SetSTUNServerURLs({"stun:192.0.2.4:3478"}));
  const std::size_t before = Sent();
  strand_->Advance(90s);
  ASSERT_GT(Sent(), before);
  EXPECT_EQ(host_->sent[before].to.String(), "192.0.2.4:3478");
  CloseNow();
}

TEST_F(SrflxTest, PublicAddressChangeIsAnnouncedAsUnboundThenBound) {
  auto srflx = Make();
  srflx->Open();
  strand_->RunPending();
  AnswerFrom(0, "198.51.100.7:40001");
  EXPECT_EQ(srflx->State(), "Bound");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].added);
  EXPECT_EQ(notices_[0].endpoint, "198.51.100.7:40001");
  EXPECT_EQ(srflx->Status(), kConnStatusConnected);

  // The refresh comes within 12.5 to 25 s and asks the same server.
  const std::size_t before = Sent();
  AdvanceUntilRefreshing();
  EXPECT_EQ(host_->sent[before].to.String(), "192.0.2.1:3478");
  AnswerFrom(before, "198.51.100.8:40002");
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_FALSE(notices_[1].added);
  EXPECT_EQ(notices_[1].endpoint, "198.51.100.8:40002");
  EXPECT_TRUE(notices_[2].added);
  EXPECT_EQ(notices_[2].endpoint, "198.51.100.8:40002");
  EXPECT_EQ(srflx->Status(), kConnStatusConnected);

  // The same address again: nothing to announce.
  const std::size_t again = Sent();
  AdvanceUntilRefreshing();
  AnswerFrom(again, "198.51.100.8:40002");
  EXPECT_EQ(notices_.size(), 3u);
  EXPECT_EQ(srflx->State(), "Bound");
  CloseNow();
}

TEST_F(SrflxTest, AnswerEqualToTheHostAddress) {
  auto srflx = Make();
  srflx->Open();
  strand_->RunPending();
  // First answer: bound and announced, but not usable.
  AnswerFrom(0, kHost);
  EXPECT_EQ(srflx->State(), "Bound");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].added);
  EXPECT_EQ(srflx->Status(), kConnStatusDisconnected);

  // A public address, then the host's own address again at the next refresh.
  std::size_t before = Sent();
  AdvanceUntilRefreshing();
  AnswerFrom(before, "198.51.100.7:40001");
  ASSERT_EQ(notices_.size(), 3u);
  before = Sent();
  AdvanceUntilRefreshing();
  AnswerFrom(before, kHost);
  EXPECT_EQ(srflx->State(), "Unbound");
  ASSERT_EQ(notices_.size(), 4u);
  EXPECT_FALSE(notices_[3].added);
  CloseNow();
}

TEST_F(SrflxTest, FailedRefreshIsAnnouncedAsUnbound) {
  auto srflx = Make();
  srflx->Open();
  strand_->RunPending();
  AnswerFrom(0, "198.51.100.7:40001");
  AdvanceUntilRefreshing();
  strand_->Advance(10s);  // no answer before the deadline
  EXPECT_EQ(srflx->State(), "Unbound");
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_FALSE(notices_[1].added);
  CloseNow();
}

TEST_F(SrflxTest, CloseWhileInFlightCancelsWithoutAnnouncing) {
  auto srflx = Make();
  srflx->Open();
  strand_->RunPending();
  ASSERT_EQ(Sent(), 1u);
  CloseNow();
  EXPECT_EQ(srflx->State(), "Closed");
  // A late answer finds nobody.
  stun::Message m =
      stun::Message::WithTransactionID(stun::kBindingSuccess, host_->sent[0].msg.ID());
  ASSERT_FALSE((stun::XorMappedAddress{base::MustParseAddrPort("198.51.100.7:1")}.AddTo(m)));
  host_->sent[0].receiver(m, host_->sent[0].to).IgnoreError();  // the binding has ended
  strand_->Advance(100s);
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(strand_->Armed(), 0);
  srflx->Close().IgnoreError();  // closed already: returns at once
}

TEST_F(SrflxTest, WithoutServersItRetriesOnTheIdleTimer) {
  auto srflx = Make({});
  srflx->Open();
  strand_->RunPending();
  EXPECT_EQ(srflx->State(), "Unbound");
  EXPECT_EQ(Sent(), 0u);
  ASSERT_FALSE(srflx->SetSTUNServerURLs({"stun:192.0.2.5:3478"}));
  strand_->Advance(90s);
  ASSERT_GE(Sent(), 1u);
  EXPECT_EQ(host_->sent[0].to.String(), "192.0.2.5:3478");
  CloseNow();
}

TEST_F(SrflxTest, WritesGoThroughTheBaseAndFailWithoutOne) {
  auto srflx = Make();
  const std::uint8_t byte = 1;
  auto written = srflx->WriteTo({&byte, 1}, base::MustParseAddrPort("192.0.2.1:1"));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 1u);
  host_.reset();
  written = srflx->WriteTo({&byte, 1}, base::MustParseAddrPort("192.0.2.1:1"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "no socket to send");
  EXPECT_EQ(srflx->Candidates().size(), 1u);
  srflx->Close().IgnoreError();  // never opened: returns at once
}

}  // namespace
}  // namespace cv::ice
