// The per-packet work of the packet-processing tunnel device: the outbound and inbound passes
// over the participants, the reads, the write, injection and the inner read loop. The device
// owns one Pipeline and lends it to the injectors of its local endpoints, which may outlive the
// device. The participant lists never change after construction; no lock guards per-packet work.
//
// How the engine's Read gets the adapter's packets (ReadMode): over an inner device with
// non-blocking reads and wait files, the reading thread reads the adapter itself and runs the
// outbound pass, and the local endpoints' outbound packets wait in the queue, whose read waiter
// is one of the wait files (kNonBlocking). Otherwise, with local endpoints, an inner read thread
// reads the adapter and queues the survivors (kQueued); without, Read reads the adapter itself
// (kSynchronous).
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
#include "pkg/platform/plattun/read_waiter.h"
#include "pkg/platform/plattun/tunnel_device.h"

namespace cv::plattun {

inline constexpr std::size_t kInjectedReadQueueCapacity = 256;
// Headroom before each packet of the inner read loop, as the engine keeps it.
inline constexpr std::size_t kInnerReadOffset = 16;

// "injected tunnel packet queue full"
extern const base::Error ErrInjectedQueueFull;

enum class ReadMode { kSynchronous, kQueued, kNonBlocking };

class Pipeline {
 public:
  Pipeline(std::shared_ptr<TunnelDevice> inner, std::vector<std::shared_ptr<Processor>> processors,
           std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints);

  TunnelDevice& inner() const { return *inner_; }
  const std::vector<std::shared_ptr<LocalPacketEndpoint>>& local_endpoints() const {
    return endpoints_;
  }
  ReadMode read_mode() const { return read_mode_; }

  // kSynchronous: inner reads, outbound pass, survivors compacted in place; never zero packets
  // without an error.
  BatchResult ReadSynchronously(std::span<std::span<std::uint8_t>> bufs,
                                std::span<std::size_t> sizes, std::size_t offset);
  // kQueued: what the inner read loop and the endpoints queued.
  BatchResult ReadQueued(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset);
  // kNonBlocking: TryRead until it brings packets or fails, waiting in between.
  BatchResult ReadNonBlocking(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                              std::size_t offset);
  // kNonBlocking, without waiting: the queued packets when there are any, else what the inner
  // device holds now, through the outbound pass and compacted in place; 0 without error when
  // nothing arrived or nothing survived.
  BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset);
  // kNonBlocking: returns once TryRead may bring something, possibly early; the closed error
  // once shut down.
  base::Error WaitForRead();
  // kNonBlocking: the inner device's wait files and the read waiter's; none once shut down.
  std::vector<int> WaitFiles() const;
  // kNonBlocking: whether the inner device holds packets back for the next read.
  bool PacketsHeld() const { return nonblocking_->PacketsHeld(); }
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
  class BatchWorks;

  // Whether the packet goes on.
  bool OutboundPass(std::span<std::uint8_t> packet, base::Time now, BatchWorks& works);
  // Runs the outbound pass over the first count packets that the inner device read into bufs
  // and moves the survivors to the front; how many survived.
  std::size_t PassAndCompact(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                             std::size_t offset, std::size_t count);
  // Copies read_batch_ out into bufs, from the first, up to a packet that does not fit, and
  // returns the entries' storage to the pool.
  BatchResult CopyOutReadBatch(std::span<std::span<std::uint8_t>> bufs,
                               std::span<std::size_t> sizes, std::size_t offset);
  // read_rooms_ for bufs: the room of each after offset.
  void MeasureReadRooms(std::span<std::span<std::uint8_t>> bufs, std::size_t offset);
  bool InboundPass(std::span<std::uint8_t> packet, base::Time now, BatchWorks& works);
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
  // kNonBlocking: the inner device's face; the waiter and the wait files with local endpoints.
  wireguard::tun::NonBlockingReader* nonblocking_ = nullptr;
  std::unique_ptr<ReadWaiter> waiter_;
  std::vector<int> wait_files_;
  ReadMode read_mode_ = ReadMode::kSynchronous;
  BufferPool pool_;
  InjectedReadQueue queue_;
  std::atomic<bool> done_{false};
  // What a read took from the queue and the room of each buffer it goes to; touched by one
  // read at a time (the engine serialises Read and TryRead).
  std::vector<QueuedTunnelPacket> read_batch_;
  std::vector<std::size_t> read_rooms_;
};

}  // namespace cv::plattun
