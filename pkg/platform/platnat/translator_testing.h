// The fixture of the translator's tests: a tracker, a translator with one rule (10.1.0.0/16 to
// 10.2.0.0/16 as 100.64.0.9) and the firewall's calling sequence around them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platnat/nat_packets_testing.h"
#include "pkg/platform/platnat/translator.h"

namespace cv::platnat::testing {

inline constexpr const char* kHost = "10.1.0.5";
inline constexpr const char* kRemote = "10.2.0.1";
inline constexpr const char* kTranslated = "100.64.0.9";

inline Rule MakeRule(const char* source, const char* destination, const char* translated) {
  return {base::MustParsePrefix(source), base::MustParsePrefix(destination),
          base::MustParseAddr(translated)};
}

inline std::uint16_t SourcePortOf(const Bytes& packet) {
  return static_cast<std::uint16_t>(packet[20] << 8 | packet[21]);
}

inline std::uint16_t EchoIDOf(const Bytes& packet) {
  return static_cast<std::uint16_t>(packet[24] << 8 | packet[25]);
}

inline std::string SourceOf(const Bytes& packet) {
  return base::AddrFrom4({packet[12], packet[13], packet[14], packet[15]}).String();
}

// What a tracker transaction shows for a packet that opens a flow.
inline platct::Observation NewFlowObservation(const platpacket::Packet& packet) {
  platct::Observation observation;
  observation.status = platct::StatusNew;
  observation.direction = platct::DirectionForward;
  auto identity = std::make_shared<platct::FlowIdentity>();
  if (base::Result<platct::Tuple> tuple = platct::TupleFromPacket(packet); tuple.ok()) {
    identity->forward_tuple = *tuple;
    identity->reply_tuple = tuple->Reverse();
    identity->wire_mapping = {identity->forward_tuple, identity->reply_tuple};
  }
  identity->forward_packet = packet.WithoutByteSlices();
  observation.identity = std::move(identity);
  return observation;
}

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_ = platct::NewTracker({});
    base::Result<std::shared_ptr<Translator>> translator =
        NewTranslator(tracker_, {MakeRule("10.1.0.0/16", "10.2.0.0/16", kTranslated)});
    ASSERT_TRUE(translator.ok()) << translator.error().Message();
    translator_ = *translator;
  }

  OutboundResult Send(Bytes& bytes) { return SendOutbound(*tracker_, *translator_, bytes, now_); }
  ReverseOutcome Receive(Bytes& bytes) {
    return ReceiveInbound(*tracker_, *translator_, bytes, now_);
  }
  // Prepare alone, for a packet that opens a flow.
  PrepareResult PrepareNew(const Bytes& bytes) {
    const platpacket::Packet packet = *platpacket::ParsePacket(bytes);
    return translator_->Prepare(now_, packet, NewFlowObservation(packet));
  }
  std::uint64_t ActiveAllocations() const { return translator_->Counters().active_allocations; }

  std::shared_ptr<platct::Tracker> tracker_;
  std::shared_ptr<Translator> translator_;
  base::Time now_ = base::Time::FromUnix(1700000000, 0);
};

}  // namespace cv::platnat::testing
