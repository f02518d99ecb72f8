// The signaling coordinator under the tunnel component's periodic status, which hints every
// peer's reachability at once: the cost per hint with 10 and with 1,000 peer records in the same
// run (the 10-record figure is the baseline; a pass per event would make the 1,000-record figure
// about 100 times larger), and the threads that 1,000 records with 100 live sessions take.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/ice/signaling/host_transport.h"
#include "pkg/ice/signaling/service.h"
#include "pkg/ice/signaling/signaling_testing.h"
#include "tests/testsupport/threads.h"

namespace {

using cv::signaling::testing::ServiceTestPeer;

// A sink that knows no peer, as the status path sees it before any handle exists.
class QuietSink final : public cv::signaling::NegotiationSink {
 public:
  cv::base::Error StartPeerICE(const std::string&, std::uint64_t, const cv::signaling::Credentials&,
                               const cv::signaling::Credentials&, cv::ice::ICEAgentRole,
                               std::uint64_t, std::uint64_t) override {
    return {};
  }
  void StopPeerICE(const std::string&) override {}
  cv::base::Error AddRemoteCandidate(const std::string&, std::uint64_t,
                                     std::shared_ptr<cv::ice::Candidate>) override {
    return {};
  }
  std::tuple<bool, cv::ice::CandidateType, bool> GetPeerStatus(const std::string&) override {
    return {true, cv::ice::kCandidateTypeHost, true};
  }
};

std::string PeerSerial(int i) { return fmt::format("node-p{:04}", i); }

// This node ("node-a") accepts every peer, so hints never start dials.
std::unique_ptr<cv::signaling::Service> ServiceWithPeers(int peers) {
  auto service = cv::signaling::New("node-a", std::make_shared<QuietSink>(), std::nullopt,
                                    std::make_shared<cv::signaling::HostTCPTransport>(),
                                    std::make_shared<cv::base::ManualClock>());
  for (int i = 0; i < peers; ++i) {
    service->UpsertPeer({PeerSerial(i), "",
                         cv::base::AddrFrom4({100, 64, static_cast<std::uint8_t>(i >> 8),
                                              static_cast<std::uint8_t>(i)})});
  }
  ServiceTestPeer::Sync(*service);
  return service;
}

// One status: a reachability hint for every peer, alternating between statuses.
void BM_StatusHints(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  std::unique_ptr<cv::signaling::Service> service = ServiceWithPeers(peers);
  std::vector<std::string> serials;
  for (int i = 0; i < peers; ++i) serials.push_back(PeerSerial(i));
  const std::uint64_t passes_before = ServiceTestPeer::Passes(*service);
  bool reachable = true;
  for (auto _ : state) {
    for (const std::string& serial : serials) {
      if (reachable) {
        service->NotifyPeerReachable(serial);
      } else {
        service->NotifyPeerUnreachable(serial);
      }
    }
    ServiceTestPeer::Sync(*service);
    reachable = !reachable;
  }
  const double statuses = static_cast<double>(state.iterations());
  state.counters["passes_per_status"] =
      static_cast<double>(ServiceTestPeer::Passes(*service) - passes_before) / statuses;
  state.counters["time_per_hint"] = benchmark::Counter(
      statuses * peers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  service->Close();
}
// Real time: the passes run on the executor, not on the benchmark thread.
BENCHMARK(BM_StatusHints)->Arg(10)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 1,000 records, 100 of them with a live session from a loopback address of their own.
void BM_ThreadsWithLiveSessions(benchmark::State& state) {
  namespace t = cv::signaling::testing;
  auto service = cv::signaling::New("node-a", std::make_shared<QuietSink>(), std::nullopt,
                                    std::make_shared<cv::signaling::HostTCPTransport>(),
                                    std::make_shared<cv::base::ManualClock>());
  const int threads_before = cv::testsupport::ThreadCount();
  if (service->Rebind(t::LoopbackAddr(2))) {
    state.SkipWithError("listening failed");
    return;
  }
  for (int i = 0; i < 1000; ++i) {
    service->UpsertPeer({PeerSerial(i), "", t::LoopbackAddr(10 + i % 100)});
  }
  std::vector<std::unique_ptr<t::RawPeer>> sessions;
  for (int i = 0; i < 100; ++i) {
    auto peer = t::RawPeer::Dial(
        t::Loopback(10 + i), cv::base::AddrPort(t::LoopbackAddr(2), cv::signaling::kSignalingPort));
    if (!peer || !peer->Next() || !peer->Send(cv::signaling::HelloMessage{1, PeerSerial(i)})) {
      state.SkipWithError("a session failed");
      return;
    }
    sessions.push_back(std::move(peer));
  }
  ServiceTestPeer::Sync(*service);
  for (auto _ : state) ServiceTestPeer::Sync(*service);
  state.counters["threads_before"] = threads_before;
  state.counters["threads_with_sessions"] = cv::testsupport::ThreadCount();
  service->Close();
}
BENCHMARK(BM_ThreadsWithLiveSessions)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
