// The per-packet work of the packet-processing tunnel device: the outbound and inbound passes
// over the participants, the queued and the synchronous read, the write, injection and the
// inner read loop. The device owns one Pipeline and lends it to the injectors of its local
// endpoints, which may outlive the device. The participant lists never change after
// construction; no lock guards per-packet work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/time.h"
#include "pkg/platform/plattun/packet_buffers.h"
#include "pkg/platform/plattun/participants.h"
#include "pkg/platform/plattun/tunnel_device.h"

namespace cv::plattun {

inline constexpr std::size_t kInjectedReadQueueCapacity = 256;
// Headroom before each packet of the inner read loop, as the engine keeps it.
inline constexpr std::size_t kInnerReadOffset = 16;

// "injected tunnel packet queue full"
extern const base::Error ErrInjectedQueueFull;

class Pipeline {
 public:
  Pipeline(std::shared_ptr<TunnelDevice> inner, std::vector<std::shared_ptr<Processor>> processors,
           std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints);

  TunnelDevice& inner() const { return *inner_; }
  const std::vector<std::shared_ptr<LocalPacketEndpoint>>& local_endpoints() const {
    return endpoints_;
  }

  // The engine's Read without local endpoints: inner reads, outbound pass, survivors compacted
  // in place; never zero packets without an error.
  BatchResult ReadSynchronously(std::span<std::span<std::uint8_t>> bufs,
                                std::span<std::size_t> sizes, std::size_t offset);
  // The engine's Read with local endpoints: what the inner read loop and the endpoints queued.
  BatchResult ReadQueued(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset);
  // Inbound pass over every packet; the survivors go to the inner device.
  BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset);
  // A local endpoint's own packet: "inbound" straight to the inner device, "outbound" queued
  // for the engine's next Read.
  base::Error Inject(Direction direction, std::span<const std::uint8_t> packet);
  // As Inject for each packet; inbound ones reach the inner device in one Write. The first
  // error, after trying all.
  base::Error InjectBatch(Direction direction,
                          std::span<const std::span<const std::uint8_t>> packets);
  // Reads the inner device and queues the survivors of the outbound pass, waiting for room,
  // until the device is closed or the inner read fails (that error is queued for the engine
  // once).
  void ReadInnerLoop();

  // Sets done: pending and later Reads and outbound injections fail with the closed error;
  // queued packets are released.
  void Shutdown();

 private:
  // Whether the packet goes on.
  bool OutboundPass(std::span<std::uint8_t> packet, base::Time now);
  bool InboundPass(std::span<std::uint8_t> packet, base::Time now);
  base::Error InjectInbound(std::span<const std::span<const std::uint8_t>> packets);
  base::Error InjectOutbound(std::span<const std::uint8_t> packet);
  // Copies a queued packet out; its storage stays with the entry.
  base::Error CopyOut(const QueuedTunnelPacket& entry, std::span<std::uint8_t> buf,
                      std::size_t offset, std::size_t& size);

  const std::shared_ptr<TunnelDevice> inner_;
  const std::vector<std::shared_ptr<Processor>> processors_;
  // The normaliser face of processors_[i], or none.
  std::vector<InboundPacketNormalizer*> normalizers_;
  const std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints_;
  BufferPool pool_;
  InjectedReadQueue queue_{kInjectedReadQueueCapacity};
  std::atomic<bool> done_{false};
  // What the engine's Read took from the queue after its first packet and the room of each
  // buffer it goes to; that Read's thread only.
  std::vector<QueuedTunnelPacket> read_batch_;
  std::vector<std::size_t> read_rooms_;
};

}  // namespace cv::plattun
