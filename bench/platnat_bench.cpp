// Source NAT rewrites of 1280-byte TCP packets, next to their baselines from the same run:
// - the full TCP checksum pass alone (what any rewrite must at least read);
// - the forward and the reply rewrite in place (address, port, both checksums);
// - an outbound packet of an established translated flow as the firewall handles it (tracker
//   begin, Prepare, rewrite, commit, confirm), next to the tracker's begin and commit alone.
// items_per_second is rewrites (packets) per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platnat/checksum.h"
#include "pkg/platform/platnat/nat_packets_testing.h"
#include "pkg/platform/platnat/rewrite.h"
#include "pkg/platform/platnat/translator.h"

namespace {

namespace nt = cv::platnat::testing;
using cv::platpacket::kTCPFlagACK;
using cv::platpacket::kTCPFlagSYN;

constexpr std::size_t kPacketSize = 1280;
constexpr std::size_t kPayload = kPacketSize - 40;
const cv::base::Time kNow = cv::base::Time::FromUnix(1700000000, 0);

nt::Bytes HostSegment(std::uint8_t flags, std::size_t payload = kPayload) {
  return nt::TCP("10.1.0.5", 40000, "10.2.0.1", 443, flags, nt::Bytes(payload, 0x5A));
}

void BM_ChecksumBaseline(benchmark::State& state) {
  nt::Bytes packet = HostSegment(kTCPFlagACK);
  const cv::platpacket::ByteView transport(packet.data() + 20, packet.size() - 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::platnat::TransportChecksum(packet, 6, transport));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_ChecksumBaseline);

// Translates the packet there and back, one rewrite per iteration.
template <bool kReply>
void BM_Rewrite(benchmark::State& state) {
  nt::Bytes original = HostSegment(kTCPFlagACK);
  nt::Bytes translated =
      nt::TCP("100.64.0.9", 22345, "10.2.0.1", 443, kTCPFlagACK, nt::Bytes(kPayload, 0x5A));
  if (kReply) {
    original = nt::TCP("10.2.0.1", 443, "10.1.0.5", 40000, kTCPFlagACK, nt::Bytes(kPayload, 1));
    translated = nt::TCP("10.2.0.1", 443, "100.64.0.9", 22345, kTCPFlagACK, nt::Bytes(kPayload, 1));
  }
  const cv::platct::Tuple a = nt::TupleOf(original);
  const cv::platct::Tuple b = nt::TupleOf(translated);
  const auto rewrite = kReply ? cv::platnat::RewriteIPv4Reply : cv::platnat::RewriteIPv4Forward;
  // The reply rewrite writes the second tuple's source into the destination.
  const cv::platct::Tuple to_b = kReply ? b.Reverse() : b;
  const cv::platct::Tuple to_a = kReply ? a.Reverse() : a;
  nt::Bytes packet = original;
  bool there = true;
  for (auto _ : state) {
    const cv::base::Error err = there ? rewrite(packet, a, to_b) : rewrite(packet, b, to_a);
    if (err) state.SkipWithError(err.Message().c_str());
    there = !there;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_Rewrite<false>)->Name("BM_RewriteForward");
BENCHMARK(BM_Rewrite<true>)->Name("BM_RewriteReply");

struct EstablishedFlow {
  std::shared_ptr<cv::platct::Tracker> tracker = cv::platct::NewTracker({});
  std::shared_ptr<cv::platnat::Translator> translator;
  nt::Bytes segment = HostSegment(kTCPFlagACK);

  explicit EstablishedFlow(bool translated) {
    std::vector<cv::platnat::Rule> rules;
    if (translated) {
      rules.push_back({cv::base::MustParsePrefix("10.1.0.0/16"),
                       cv::base::MustParsePrefix("10.2.0.0/16"),
                       cv::base::MustParseAddr("100.64.0.9")});
    }
    translator = *cv::platnat::NewTranslator(tracker, rules);
    nt::Bytes syn = HostSegment(kTCPFlagSYN, 0);
    nt::SendOutbound(*tracker, *translator, syn, kNow);
    const std::uint16_t port = static_cast<std::uint16_t>(syn[20] << 8 | syn[21]);
    nt::Bytes syn_ack = nt::TCP("10.2.0.1", 443, translated ? "100.64.0.9" : "10.1.0.5", port,
                                kTCPFlagSYN | kTCPFlagACK);
    nt::ReceiveInbound(*tracker, *translator, syn_ack, kNow);
    nt::Bytes ack = HostSegment(kTCPFlagACK, 0);
    nt::SendOutbound(*tracker, *translator, ack, kNow);
  }
};

// One outbound packet as the firewall handles it; the untouched bytes are copied back in each
// iteration, as the firewall keeps them for an abort.
template <bool kTranslate>
void BM_Outbound(benchmark::State& state) {
  EstablishedFlow flow(kTranslate);
  nt::Bytes packet = flow.segment;
  for (auto _ : state) {
    std::memcpy(packet.data(), flow.segment.data(), packet.size());
    const cv::platpacket::Packet parsed = *cv::platpacket::ParsePacket(packet);
    cv::base::Result<cv::platct::Transaction> txn = flow.tracker->Begin(parsed, kNow);
    if (!txn.ok()) {
      state.SkipWithError(txn.error().Message().c_str());
      break;
    }
    if constexpr (kTranslate) {
      cv::platnat::PrepareResult prepared =
          flow.translator->Prepare(kNow, parsed, txn->Observation());
      if (!prepared.prepared || prepared.prepared->RewriteForward(packet)) {
        state.SkipWithError("no translation");
        break;
      }
      benchmark::DoNotOptimize(
          txn->Commit(static_cast<std::int64_t>(packet.size()), prepared.prepared->WireMapping()));
      prepared.prepared->ConfirmForward();
    } else {
      benchmark::DoNotOptimize(txn->Commit(static_cast<std::int64_t>(packet.size())));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Outbound<false>)->Name("BM_OutboundTrackerOnlyBaseline");
BENCHMARK(BM_Outbound<true>)->Name("BM_OutboundTranslated");

}  // namespace

BENCHMARK_MAIN();
