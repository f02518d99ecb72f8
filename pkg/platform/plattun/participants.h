// The contracts between the packet-processing tunnel device and the code that sees tunnel
// packets: packet processors (the firewall), with an optional inbound normaliser face, and local
// packet endpoints (the in-tunnel stack), which the device lets inject packets of their own.
// Every participant is called concurrently from the engine's tasks and the device's inner read
// thread, and must be safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/time.h"
#include "pkg/platform/plattun/packet_context.h"

namespace cv::plattun {

// What a processor keeps across the packets of one pass over one batch, on the pass's thread (a
// flow's lease, the locks around it). Destroying it ends the work: the device does so on that
// thread after the batch's last packet.
class BatchWork {
 public:
  virtual ~BatchWork() = default;
};

class Processor {
 public:
  virtual ~Processor() = default;
  virtual Disposition ProcessTunnelPacket(PacketContext& context) = 0;
  // The work to keep across the packets of a pass over one batch in the given direction, begun
  // when the pass first reaches the processor; none (the default) keeps nothing. The processor's
  // calls for those packets, its normaliser's and its continuations' included, find it in
  // PacketContext::Batch.
  virtual std::unique_ptr<BatchWork> BeginTunnelBatch(Direction /*direction*/) { return nullptr; }
};

// Takes the place of its processor's ProcessTunnelPacket for one inbound packet. The device
// calls exactly one of the two operations exactly once (it may hold locks or a flow lease).
class InboundPacketContinuation {
 public:
  virtual ~InboundPacketContinuation() = default;
  virtual void AbortInboundTunnelPacket() = 0;
  virtual Disposition ProcessInboundTunnelPacket(PacketContext& context) = 0;
};

struct NormalizeResult {
  std::unique_ptr<InboundPacketContinuation> continuation;  // may be none
  Disposition disposition = DispositionContinue;
};

// The optional second face of a Processor: runs on the inbound pass before the local endpoints
// (source NAT translates a reply back here before anything else looks at it).
class InboundPacketNormalizer {
 public:
  virtual ~InboundPacketNormalizer() = default;
  virtual NormalizeResult NormalizeInboundTunnelPacket(PacketContext& context) = 0;
};

// How a local endpoint sends packets of its own: "inbound" to the host through the adapter,
// "outbound" queued for the engine, which sends them to a peer. Neither passes any participant.
class PacketInjector {
 public:
  virtual ~PacketInjector() = default;
  virtual base::Error InjectTunnelPacket(Direction direction,
                                         std::span<const std::uint8_t> packet) = 0;
  // Several packets of one direction, in order, all tried; the first error. By default one
  // InjectTunnelPacket each.
  virtual base::Error InjectTunnelPackets(Direction direction,
                                          std::span<const std::span<const std::uint8_t>> packets) {
    base::Error first;
    for (std::span<const std::uint8_t> packet : packets) {
      if (base::Error err = InjectTunnelPacket(direction, packet); err && !first) first = err;
    }
    return first;
  }
};

class LocalPacketEndpoint {
 public:
  virtual ~LocalPacketEndpoint() = default;
  // Attaches the endpoint to a tunnel device. An endpoint belongs to one device at a time:
  // attaching it while attached fails with ErrAlreadyAttached and changes nothing.
  virtual base::Error AttachLocalPacketInjector(std::shared_ptr<PacketInjector> injector) = 0;
  virtual void DetachLocalPacketInjector() = 0;
  // DispositionConsumed for a packet the endpoint takes, DispositionContinue otherwise.
  virtual Disposition ProcessLocalTunnelPacket(Direction direction,
                                               std::span<const std::uint8_t> packet,
                                               base::Time now) = 0;
};

}  // namespace cv::plattun
