// Two services negotiating over the host's TCP on two loopback addresses (127.x.y.2 and
// 127.x.y.3), their time on one manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/ice/signaling/host_transport.h"
#include "pkg/ice/signaling/service.h"
#include "pkg/ice/signaling/signaling_testing.h"

namespace cv::signaling {
namespace {

using testing::AddedHost;
using testing::RecordingSink;
using testing::ServiceTestPeer;

using testing::LoopbackAddr;

class TwoServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init({logging::WithLevel(logging::kTraceLevel)});
    b_ = New("node-b", sink_b_, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
    a_ = New("node-a", sink_a_, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
  }
  void TearDown() override {
    a_->Close();
    b_->Close();
  }

  void Connect() {
    ASSERT_FALSE(a_->Rebind(kAddrA));
    ASSERT_FALSE(b_->Rebind(kAddrB));
    a_->UpsertPeer({"node-b", "b", kAddrB});
    ServiceTestPeer::Sync(*a_);  // node-a knows node-b before node-b dials
    b_->UpsertPeer({"node-a", "a", kAddrA});
  }

  // Waits until both sinks saw a start of generation.
  void WaitForGeneration(std::uint64_t generation) {
    for (RecordingSink* sink : {sink_a_.get(), sink_b_.get()}) {
      ASSERT_TRUE(sink->WaitUntil(
          [&] { return !sink->starts.empty() && sink->starts.back().generation == generation; }));
    }
  }

  // Both strands, twice: a pass that the work already on a strand requests has run as well, so
  // its timer is armed before the clock moves.
  void SettleBoth() {
    for (int round = 0; round < 2; ++round) {
      ServiceTestPeer::Sync(*a_);
      ServiceTestPeer::Sync(*b_);
    }
  }

  const base::Addr kAddrB = LoopbackAddr(2);  // node-b: the initiator
  const base::Addr kAddrA = LoopbackAddr(3);  // node-a: the acceptor
  logging::test::LogCapture capture_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<RecordingSink> sink_a_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> sink_b_ = std::make_shared<RecordingSink>();
  std::unique_ptr<Service> a_;
  std::unique_ptr<Service> b_;
};

TEST_F(TwoServicesTest, NegotiateTrickleRenegotiateAndRestartWithoutShowingPasswords) {
  b_->HandleLocalCandidateDeltas(
      {AddedHost(2, "192.0.2.2:51820"), AddedHost(1, "192.0.2.1:51820")});
  a_->HandleLocalCandidateDeltas({AddedHost(7, "198.51.100.1:51820")});
  Connect();

  WaitForGeneration(1);
  const testing::StartCall start_a =
      sink_a_->Read<testing::StartCall>([&] { return sink_a_->starts[0]; });
  const testing::StartCall start_b =
      sink_b_->Read<testing::StartCall>([&] { return sink_b_->starts[0]; });
  EXPECT_EQ(start_b.serial, "node-a");
  EXPECT_EQ(start_a.serial, "node-b");
  EXPECT_EQ(start_b.role, ice::ICEAgentRole::kControlling);
  EXPECT_EQ(start_a.role, ice::ICEAgentRole::kControlled);
  EXPECT_EQ(start_b.local, start_a.remote);
  EXPECT_EQ(start_b.remote, start_a.local);
  EXPECT_EQ(start_b.local.ufrag.size(), 16u);
  EXPECT_EQ(start_b.local.password.size(), 32u);
  EXPECT_EQ(start_b.local_tie_breaker, start_a.peer_tie_breaker);
  EXPECT_EQ(start_b.peer_tie_breaker, start_a.local_tie_breaker);
  EXPECT_NE(start_b.local_tie_breaker, 0u);

  // Each side's snapshot, in candidate ID order.
  ASSERT_TRUE(sink_a_->WaitUntil([&] { return sink_a_->candidates.size() == 2; }));
  ASSERT_TRUE(sink_b_->WaitUntil([&] { return sink_b_->candidates.size() == 1; }));
  auto endpoints = [](RecordingSink& sink) {
    return sink.Read<std::vector<std::string>>([&] {
      std::vector<std::string> out;
      for (const auto& c : sink.candidates)
        out.push_back(std::to_string(c.generation) + " " + c.endpoint);
      return out;
    });
  };
  EXPECT_EQ(endpoints(*sink_a_),
            (std::vector<std::string>{"1 192.0.2.1:51820", "1 192.0.2.2:51820"}));
  EXPECT_EQ(endpoints(*sink_b_), (std::vector<std::string>{"1 198.51.100.1:51820"}));

  // A new candidate is trickled under the current generation.
  b_->HandleLocalCandidateDeltas({AddedHost(3, "192.0.2.3:51820")});
  ASSERT_TRUE(sink_a_->WaitUntil([&] { return sink_a_->candidates.size() == 3; }));
  EXPECT_EQ(endpoints(*sink_a_).back(), "1 192.0.2.3:51820");

  // A changed candidate renegotiates 2 s later.
  b_->HandleLocalCandidateDeltas({AddedHost(1, "192.0.2.9:51820")});
  SettleBoth();
  clock_->Advance(std::chrono::milliseconds(1900));
  SettleBoth();
  EXPECT_EQ(sink_b_->Read<std::size_t>([&] { return sink_b_->starts.size(); }), 1u);
  clock_->Advance(std::chrono::milliseconds(100));
  WaitForGeneration(2);
  ASSERT_TRUE(sink_a_->WaitUntil(
      [&] { return !sink_a_->candidates.empty() && sink_a_->candidates.back().generation == 2; }));

  // The acceptor's restart request makes the initiator offer.
  a_->RequestRestartAll();
  WaitForGeneration(3);
  EXPECT_TRUE(sink_a_->Read<bool>([&] { return sink_a_->stops.empty(); }));
  EXPECT_TRUE(sink_b_->Read<bool>([&] { return sink_b_->stops.empty(); }));

  a_->Close();
  b_->Close();
  const std::string log = capture_.Console();
  EXPECT_NE(
      log.find("Tx [initiated]: OFFER generation=1 role=controlling trickle=true local=ufrag="),
      std::string::npos);
  EXPECT_NE(log.find("Rx [accepted]: OFFER generation=3"), std::string::npos);
  for (RecordingSink* sink : {sink_a_.get(), sink_b_.get()}) {
    for (const testing::StartCall& start : sink->starts) {
      EXPECT_EQ(log.find(start.local.password), std::string::npos);
      EXPECT_EQ(log.find(start.remote.password), std::string::npos);
    }
  }
}

TEST_F(TwoServicesTest, FortyCandidatesArriveWholeAndTheSessionStays) {
  std::vector<ice::LocalCandidateDelta> deltas;
  for (int i = 1; i <= 40; ++i) {
    deltas.push_back(AddedHost(i, "10.1.0." + std::to_string(i) + ":51820"));
  }
  a_->HandleLocalCandidateDeltas(deltas);
  b_->HandleLocalCandidateDeltas(deltas);
  Connect();
  WaitForGeneration(1);
  ASSERT_TRUE(sink_a_->WaitUntil([&] { return sink_a_->candidates.size() == 40; }));
  ASSERT_TRUE(sink_b_->WaitUntil([&] { return sink_b_->candidates.size() == 40; }));
  // Still the same session: a trickle arrives, nothing was stopped.
  a_->HandleLocalCandidateDeltas({AddedHost(41, "10.1.0.41:51820")});
  ASSERT_TRUE(sink_b_->WaitUntil([&] { return sink_b_->candidates.size() == 41; }));
  EXPECT_TRUE(
      sink_a_->Read<bool>([&] { return sink_a_->stops.empty() && sink_a_->starts.size() == 1; }));
  EXPECT_TRUE(
      sink_b_->Read<bool>([&] { return sink_b_->stops.empty() && sink_b_->starts.size() == 1; }));
  EXPECT_EQ(capture_.Console().find("control write queue full"), std::string::npos);
}

}  // namespace
}  // namespace cv::signaling
