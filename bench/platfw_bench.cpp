// Nanoseconds per packet for the firewall engine's own decision (parse + track + decide), next to
// the parse alone and the parse + track of the connection tracker as baselines, with 1 to 8
// threads:
// - established: each thread sends data on its own established TCP flow;
// - new flows: every packet opens a UDP flow in a table at its 65536-flow cap (each new flow
//   also evicts the unanswered flow idle longest);
// and the decision time of a new flow with 10, 1k and 10k rules, where only the last rule
// admits the packet: "ports" lists rules of distinct TCP destination ports (the matcher's port
// buckets), "any" lists rules without a service from other sources (scanned one by one).
// With several threads the time is wall time per packet in each thread; items_per_second is the
// combined rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rule_matcher.h"
#include "pkg/platform/platfw/rules_testing.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace {

namespace pb = cv::platpacket::testing;
using cv::platfw::Engine;
using cv::platfw::Rule;
using cv::platpacket::ParsePacket;

constexpr int kMaxThreads = 8;
constexpr std::uint8_t kSYN = cv::platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = cv::platpacket::kTCPFlagACK;
constexpr std::uint8_t kPSH = cv::platpacket::kTCPFlagPSH;
const cv::base::Time kNow = cv::base::Time::FromUnix(1700000000, 0);
const pb::Bytes kData(100, 0x5A);

std::shared_ptr<Engine> engine;

std::string ClientAddress(int thread) { return "10.0." + std::to_string(thread) + ".1"; }

pb::Bytes ClientSegment(int thread, std::uint8_t flags) {
  return pb::IPv4(ClientAddress(thread), "10.1.0.1", 6, pb::TCP(40000, 443, flags, kData));
}

void Decide(const pb::Bytes& raw) {
  benchmark::DoNotOptimize(engine->Decide(cv::plattun::kDirectionOutbound, raw, kNow));
}

// A UDP packet from 10.2.<thread>.x whose port and third octet number the flow.
pb::Bytes NewFlowPacket(std::uint8_t thread, std::uint32_t flow) {
  pb::Bytes raw = pb::IPv4("10.2.0.1", "10.1.0.1", 17, pb::UDP(1, 53, kData));
  raw[13] = thread;
  raw[14] = static_cast<std::uint8_t>(flow >> 16);
  pb::PutBE16(raw, 20, static_cast<std::uint16_t>(flow));
  return raw;
}

void NextFlow(pb::Bytes& raw, std::uint32_t& flow) {
  ++flow;
  raw[14] = static_cast<std::uint8_t>(flow >> 16);
  pb::PutBE16(raw, 20, static_cast<std::uint16_t>(flow));
}

const std::vector<Rule> kAllowAll = {cv::platfw::testing::MakeRule("10.0.0.0/8", "0.0.0.0/0")};

void SetUpEstablished(const benchmark::State&) {
  engine = cv::platfw::NewEngine();
  engine->ReplaceRules(kAllowAll);
  for (int t = 0; t < kMaxThreads; ++t) {
    Decide(pb::IPv4(ClientAddress(t), "10.1.0.1", 6, pb::TCP(40000, 443, kSYN)));
    Decide(pb::IPv4("10.1.0.1", ClientAddress(t), 6, pb::TCP(443, 40000, kSYN | kACK)));
    Decide(ClientSegment(t, kACK));
  }
}

// A table at its cap, so that every measured new flow also evicts one.
void FillTable() {
  for (std::uint32_t flow = 0; flow < cv::platct::kDefaultMaxFlows; ++flow) {
    Decide(NewFlowPacket(255, flow));
  }
}

void SetUpFull(const benchmark::State&) {
  engine = cv::platfw::NewEngine();
  engine->ReplaceRules(kAllowAll);
  FillTable();
}

// `count` rules of which only the last admits the measured packets (UDP from 10.2.0.0/16).
std::vector<Rule> RuleList(int count, bool ports) {
  std::vector<Rule> rules;
  for (int i = 0; i + 1 < count; ++i) {
    if (ports) {
      rules.push_back(cv::platfw::testing::MakeRule(
          "10.0.0.0/8", "0.0.0.0/0",
          cv::platfw::testing::ToPort(6, static_cast<std::uint16_t>(1 + i))));
    } else {
      rules.push_back(cv::platfw::testing::MakeRule(
          "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32",
          "0.0.0.0/0"));
    }
  }
  rules.push_back(cv::platfw::testing::MakeRule("10.0.0.0/8", "0.0.0.0/0"));
  return rules;
}

void SetUpRules(const benchmark::State& state) {
  engine = cv::platfw::NewEngine();
  engine->ReplaceRules(kAllowAll);
  FillTable();
  engine->ReplaceRules(RuleList(static_cast<int>(state.range(0)), state.range(1) != 0));
}

void TearDown(const benchmark::State&) { engine.reset(); }

void BM_Parse(benchmark::State& state) {
  const pb::Bytes raw = ClientSegment(state.thread_index(), kACK | kPSH);
  for (auto _ : state) benchmark::DoNotOptimize(ParsePacket(raw));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse)->ThreadRange(1, kMaxThreads)->UseRealTime();

// The tracker alone on the engine's tracker: the baseline of the decision.
void BM_ParseTrackEstablished(benchmark::State& state) {
  const pb::Bytes raw = ClientSegment(state.thread_index(), kACK | kPSH);
  for (auto _ : state) {
    cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
    cv::base::Result<cv::platct::Transaction> txn = engine->Tracker()->Begin(*packet, kNow);
    if (txn.ok()) benchmark::DoNotOptimize(txn->Commit(static_cast<std::int64_t>(raw.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTrackEstablished)
    ->Setup(SetUpEstablished)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

void BM_DecideEstablished(benchmark::State& state) {
  const pb::Bytes raw = ClientSegment(state.thread_index(), kACK | kPSH);
  for (auto _ : state) Decide(raw);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideEstablished)
    ->Setup(SetUpEstablished)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

void BM_ParseTrackNewFlows(benchmark::State& state) {
  pb::Bytes raw = NewFlowPacket(static_cast<std::uint8_t>(state.thread_index()), 0);
  std::uint32_t flow = 0;
  for (auto _ : state) {
    NextFlow(raw, flow);
    cv::base::Result<cv::platpacket::Packet> packet = ParsePacket(raw);
    cv::base::Result<cv::platct::Transaction> txn = engine->Tracker()->Begin(*packet, kNow);
    if (txn.ok()) benchmark::DoNotOptimize(txn->Commit(static_cast<std::int64_t>(raw.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTrackNewFlows)
    ->Setup(SetUpFull)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

void BM_DecideNewFlows(benchmark::State& state) {
  pb::Bytes raw = NewFlowPacket(static_cast<std::uint8_t>(state.thread_index()), 0);
  std::uint32_t flow = 0;
  for (auto _ : state) {
    NextFlow(raw, flow);
    Decide(raw);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideNewFlows)
    ->Setup(SetUpFull)
    ->Teardown(TearDown)
    ->ThreadRange(1, kMaxThreads)
    ->UseRealTime();

// One thread; args: rule count, 1 for "ports" lists and 0 for "any" lists.
void BM_DecideNewFlowWithRules(benchmark::State& state) {
  pb::Bytes raw = NewFlowPacket(0, 0);
  std::uint32_t flow = 0;
  for (auto _ : state) {
    NextFlow(raw, flow);
    Decide(raw);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(1) != 0 ? "ports" : "any");
}
BENCHMARK(BM_DecideNewFlowWithRules)
    ->Setup(SetUpRules)
    ->Teardown(TearDown)
    ->ArgsProduct({{10, 1000, 10000}, {1, 0}})
    ->UseRealTime();

// The rule lookup alone, for the same lists.
void BM_FirstMatchingRule(benchmark::State& state) {
  const cv::platfw::RuleMatcher matcher(
      RuleList(static_cast<int>(state.range(0)), state.range(1) != 0));
  const pb::Bytes raw = NewFlowPacket(0, 1);
  const cv::platpacket::Packet packet = *ParsePacket(raw);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.FirstMatchingRule(packet));
  state.SetLabel(state.range(1) != 0 ? "ports" : "any");
}
BENCHMARK(BM_FirstMatchingRule)->ArgsProduct({{10, 1000, 10000}, {1, 0}});

}  // namespace

BENCHMARK_MAIN();
