// The service against an independent peer in Python (tests/support/signaling_peer.py), over the
// host's TCP on loopback addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/ice/signaling/host_transport.h"
#include "pkg/ice/signaling/service.h"
#include "pkg/ice/signaling/signaling_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::signaling {
namespace {

using testing::AddedHost;
using testing::Loopback;
using testing::LoopbackAddr;
using testing::RecordingSink;
using testing::ServiceTestPeer;

constexpr std::uint64_t kPeerTieBreaker = 9232379236109516801u;  // 2^63 + 2^53 + 1

// Runs the Python peer as node-z from the loopback address .5 against .2, port 21820.
std::future<testsupport::ShellResult> RunPeer(const std::string& mode,
                                              const std::vector<std::string>& endpoints) {
  std::string command = testsupport::ShellQuote("/usr/bin/python3") + " " +
                        testsupport::ShellQuote(CV_SIGNALING_PEER) + " " + Loopback(5) + " " +
                        Loopback(2) + " 21820 node-z node-a " + testsupport::ShellQuote(mode);
  for (const std::string& e : endpoints) command += " " + testsupport::ShellQuote(e);
  return std::async(std::launch::async, [command] { return testsupport::RunShell(command); });
}

class PythonPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init();
    a_ = New("node-a", sink_a_, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
    ASSERT_FALSE(a_->Rebind(LoopbackAddr(2)));
    a_->UpsertPeer({"node-z", "z", LoopbackAddr(5)});
  }
  void TearDown() override { a_->Close(); }

  logging::test::LogCapture capture_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<RecordingSink> sink_a_ = std::make_shared<RecordingSink>();
  std::unique_ptr<Service> a_;
};

TEST_F(PythonPeerTest, OfferWithTieBreakersAbove2To53IsAnsweredAndTheSnapshotFollowsInIDOrder) {
  a_->HandleLocalCandidateDeltas(
      {AddedHost(5, "192.0.2.5:1"), AddedHost(3, "[2001:db8::3]:3"), AddedHost(4, "192.0.2.4:4")});
  std::future<testsupport::ShellResult> peer =
      RunPeer("negotiate", {"2001:db8::3:3", "192.0.2.4:4", "192.0.2.5:1"});
  const testsupport::ShellResult result = peer.get();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "ok\n");
  ASSERT_TRUE(sink_a_->WaitUntil([&] { return !sink_a_->starts.empty(); }));
  const testing::StartCall start =
      sink_a_->Read<testing::StartCall>([&] { return sink_a_->starts[0]; });
  EXPECT_EQ(start.serial, "node-z");
  EXPECT_EQ(start.generation, 1u);
  EXPECT_EQ(start.role, ice::ICEAgentRole::kControlled);
  EXPECT_EQ(start.remote, (Credentials{"pyufrag000000001", "0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ(start.peer_tie_breaker, kPeerTieBreaker);
}

TEST_F(PythonPeerTest, APeerThatStopsReadingLosesItsSessionWhileTheOtherPeerIsServed) {
  auto sink_b = std::make_shared<RecordingSink>();
  auto b = New("node-b", sink_b, std::nullopt, std::make_shared<HostTCPTransport>(), clock_);
  ASSERT_FALSE(b->Rebind(LoopbackAddr(3)));
  a_->UpsertPeer({"node-b", "b", LoopbackAddr(3)});  // before node-b dials: no refused HELLO
  ServiceTestPeer::Sync(*a_);
  b->UpsertPeer({"node-a", "a", LoopbackAddr(2)});
  ASSERT_TRUE(sink_b->WaitUntil([&] { return !sink_b->starts.empty(); }));

  const std::filesystem::path done = capture_.Path("peer-may-go");
  std::future<testsupport::ShellResult> peer = RunPeer("stall:" + done.string(), {});
  ASSERT_TRUE(sink_a_->WaitUntil([&] {
    return std::any_of(sink_a_->starts.begin(), sink_a_->starts.end(),
                       [](const testing::StartCall& s) { return s.serial == "node-z"; });
  }));

  // Trickles of long candidates, one queue entry per call and session, until node-z's writes
  // back up past its queue; node-b takes each call's candidates before the next.
  const std::string foundation(300, 'f');
  std::uint64_t next_id = 1;
  bool lost = false;
  for (int call = 0; call < 400 && !lost; ++call) {
    std::vector<ice::LocalCandidateDelta> deltas;
    for (int i = 0; i < 200; ++i, ++next_id) {
      deltas.push_back({ice::kLocalCandidateAdded, next_id,
                        std::make_shared<ice::CandidateImpl>(ice::CandidateImpl::Config{
                            .type = ice::kCandidateTypeHost,
                            .interface_name = "eth0",
                            .endpoint = base::AddrPort(base::MustParseAddr("10.9.0.1"),
                                                       static_cast<std::uint16_t>(next_id)),
                            .foundation_override = foundation,
                            .priority_override = 1})});
    }
    a_->HandleLocalCandidateDeltas(deltas);
    ASSERT_TRUE(sink_b->WaitUntil([&] { return sink_b->candidates.size() == next_id - 1; }));
    ServiceTestPeer::Sync(*a_);
    lost = sink_a_->Read<bool>([&] { return !sink_a_->stops.empty(); });
  }
  ASSERT_TRUE(lost);
  EXPECT_EQ(sink_a_->Read<std::vector<std::string>>([&] { return sink_a_->stops; }),
            std::vector<std::string>{"node-z"});
  EXPECT_NE(capture_.Console().find("Failed to trickle candidate: control write queue full"),
            std::string::npos);

  // node-b keeps its one session.
  a_->HandleLocalCandidateDeltas({AddedHost(next_id, "10.9.0.2:1")});
  EXPECT_TRUE(sink_b->WaitUntil([&] { return sink_b->candidates.size() == next_id; }));
  EXPECT_TRUE(
      sink_b->Read<bool>([&] { return sink_b->stops.empty() && sink_b->starts.size() == 1; }));

  std::ofstream(done).put('\n');
  const testsupport::ShellResult result = peer.get();
  EXPECT_EQ(result.output, "stalled\nok\n");
  b->Close();
}

}  // namespace
}  // namespace cv::signaling
