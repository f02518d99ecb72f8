// The inbound side of the translator: replies and ICMP errors of translated flows mapped back,
// and the refusal of unmapped packets aimed at the reserved range of a managed address.
#include <optional>

#include "pkg/platform/platnat/errors.h"
#include "pkg/platform/platnat/rewrite.h"
#include "pkg/platform/platnat/translator.h"

namespace cv::platnat {
namespace {

using platct::Tuple;
using platpacket::Packet;

ReverseOutcome Rejected(base::Error error) { return {ReverseRejected, std::move(error)}; }

}  // namespace

ReverseOutcome Translator::NormalizeInbound(std::span<std::uint8_t> bytes,
                                            const platct::Transaction* txn, base::Time now) {
  if (txn == nullptr) return Rejected(ErrNoLiveMapping);
  base::Result<Packet> packet = platpacket::ParsePacket(bytes);
  if (!packet.ok()) return Rejected(packet.error());
  return NormalizeInbound(bytes, *packet, txn, now);
}

ReverseOutcome Translator::NormalizeInbound(std::span<std::uint8_t> bytes, const Packet& packet,
                                            const platct::Transaction* txn, base::Time /*now*/) {
  if (txn == nullptr) return Rejected(ErrNoLiveMapping);
  if (packet.family != platpacket::kFamilyIPv4) return {};

  const platct::Observation& observation = txn->Observation();
  if (observation.status == platct::StatusNew) return {};
  const Tuple& forward = observation.forward_tuple();
  const platct::WireMapping& wire = observation.wire_mapping();
  if (wire.forward == forward) return {};
  if (observation.direction != platct::DirectionReply) return Rejected(ErrNoLiveMapping);

  if (observation.status == platct::StatusRelated) {
    const std::optional<Tuple> quoted = platct::RelatedTuple(packet);
    if (!quoted || *quoted != wire.forward) return Rejected(ErrInvalidPacket);
    if (base::Error err = RewriteRelatedICMPv4(bytes, packet, wire.forward, forward)) {
      return Rejected(err);
    }
    return {ReverseRelatedTranslated, {}};
  }
  if (observation.status == platct::StatusExisting) {
    const base::Result<Tuple> tuple = platct::TupleFromPacket(packet);
    if (!tuple.ok() || *tuple != wire.reply) return Rejected(ErrInvalidPacket);
    if (base::Error err = RewriteIPv4Reply(bytes, wire.reply, forward)) return Rejected(err);
    return {ReverseTranslated, {}};
  }
  return Rejected(ErrNoLiveMapping);
}

void Translator::ConfirmReverse(ReverseResult result) {
  if (result == ReverseTranslated) {
    translated_reverse_.fetch_add(1, std::memory_order_relaxed);
  } else if (result == ReverseRelatedTranslated) {
    translated_related_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Translator::RejectUnmappedInbound(base::Time now, const Packet& packet) {
  if (packet.family != platpacket::kFamilyIPv4) return false;
  if (const base::Result<Tuple> tuple = platct::TupleFromPacket(packet); tuple.ok()) {
    return IsReservedPort(tuple->DestinationValue()) && IsManagedAddress(tuple->dst, now);
  }
  if (const std::optional<Tuple> quoted = platct::RelatedTuple(packet)) {
    return IsReservedPort(quoted->SourceValue()) && IsManagedAddress(quoted->src, now);
  }
  return false;
}

ReverseOutcome Translator::Reverse(std::span<std::uint8_t> bytes, base::Time now) {
  base::Result<Packet> packet = platpacket::ParsePacket(bytes);
  if (!packet.ok()) return Rejected(packet.error());
  if (packet->family != platpacket::kFamilyIPv4) return {};
  // Closed without commit when it goes out of scope.
  base::Result<platct::Transaction> txn = tracker_->BeginWire(*packet, now);
  if (!txn.ok()) {
    if (RejectUnmappedInbound(now, *packet)) return Rejected(ErrNoLiveMapping);
    return {ReverseUnchanged, txn.error()};
  }
  if (txn->Observation().status == platct::StatusNew && RejectUnmappedInbound(now, *packet)) {
    return Rejected(ErrNoLiveMapping);
  }
  ReverseOutcome outcome = NormalizeInbound(bytes, *packet, &*txn, now);
  if (!outcome.error) ConfirmReverse(outcome.result);
  return outcome;
}

}  // namespace cv::platnat
