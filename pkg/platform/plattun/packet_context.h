// What the tunnel device's participants see of a packet: its direction, verdicts, and the
// PacketContext that a processor gets for one packet on one pass, with a parse made at most once
// and shared by every processor of that pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::plattun {

// A packet's direction seen from the host: "outbound" was read from the host's tunnel adapter on
// its way to the peers, "inbound" came from a peer and is written to the adapter. Injection
// takes any text and refuses all but these two.
using Direction = std::string_view;
inline constexpr Direction kDirectionOutbound = "outbound";
inline constexpr Direction kDirectionInbound = "inbound";

class BatchWork;

// A participant's verdict on one packet. The tunnel device treats every value other than
// DispositionContinue alike: the packet leaves the pipeline.
enum Disposition : std::uint8_t {
  DispositionContinue = 0,
  DispositionDrop = 1,      // the firewall's verdict
  DispositionConsumed = 2,  // a local endpoint took the packet
};

// Valid only during the call that received it, like the bytes it points to. A participant may
// rewrite the bytes in place (never their length) and must then call InvalidateParsedPacket so
// that later participants see a fresh parse.
class PacketContext {
 public:
  PacketContext(plattun::Direction direction, std::span<std::uint8_t> raw, base::Time now)
      : direction_(direction), raw_(raw), now_(now) {}
  PacketContext(const PacketContext&) = delete;
  PacketContext& operator=(const PacketContext&) = delete;

  plattun::Direction Direction() const { return direction_; }
  std::span<std::uint8_t> RawPacket() const { return raw_; }
  // The time stamp of the packet's batch.
  base::Time Now() const { return now_; }
  // The parse of RawPacket, made on the first call and kept until InvalidateParsedPacket.
  const base::Result<platpacket::Packet>& ParsedPacket();
  void InvalidateParsedPacket() { parsed_.reset(); }
  // The work that the called processor keeps across the packets of this pass (see
  // Processor::BeginTunnelBatch); none outside such a pass.
  BatchWork* Batch() const { return batch_; }
  void SetBatch(BatchWork* batch) { batch_ = batch; }

 private:
  plattun::Direction direction_;
  std::span<std::uint8_t> raw_;
  base::Time now_;
  BatchWork* batch_ = nullptr;
  std::optional<base::Result<platpacket::Packet>> parsed_;  // none until parsed
};

}  // namespace cv::plattun
