// The packet-processing device's buffers: a pool of byte buffers that keeps steady-state traffic
// free of allocations, and the bounded queue that hands packets (and one read error) from the
// inner read thread and the injecting endpoints to the engine's Read. Both are safe from any
// thread; whoever takes a queued entry owns its buffer and gives it back to the pool. A queue
// with a read waiter keeps it set while entries wait and from its close on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pkg/platform/plattun/read_waiter.h"

namespace cv::plattun {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  std::span<std::uint8_t> Bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend class BufferPool;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// A packet (bytes [offset, offset + length) of storage) or, instead, a read error.
struct QueuedTunnelPacket {
  PooledBuffer storage;
  std::size_t offset = 0;
  std::size_t length = 0;
  base::Error err;

  std::span<const std::uint8_t> Packet() const { return storage.Bytes().subspan(offset, length); }
};

class BufferPool {
 public:
  // A buffer of n bytes (of unspecified content); an empty one for n == 0.
  PooledBuffer Get(std::size_t n);
  // Fills every slot with a buffer of n bytes, under one lock.
  void Get(std::size_t n, std::span<PooledBuffer> slots);
  // Takes a buffer back; empty ones are ignored.
  void Put(PooledBuffer buffer);
  // Takes back the storage of every entry, under one lock.
  void Put(std::span<QueuedTunnelPacket> entries);

 private:
  static constexpr std::size_t kMaxIdle = 1024;  // beyond this, returned buffers are freed

  base::Mutex mu_;
  std::vector<PooledBuffer> idle_ GUARDED_BY(mu_);
};

class InjectedReadQueue {
 public:
  enum class PushResult { kQueued, kFull, kClosed };

  // waiter, when given, must outlive the queue.
  explicit InjectedReadQueue(std::size_t capacity, ReadWaiter* waiter = nullptr);

  // Never waits. Moves from entry only when it was queued.
  PushResult TryPush(QueuedTunnelPacket& entry);
  // Waits for room; false (nothing queued) once closed.
  bool PushWaiting(QueuedTunnelPacket entry);
  // Queues the entries in order, waiting for room as often as needed, one wake-up per run of
  // entries that fit; how many were queued (all but those left when the queue closed). The
  // entries not queued keep their buffers.
  std::size_t PushAllWaiting(std::span<QueuedTunnelPacket> entries);
  // Waits for the first entry; none once closed.
  std::optional<QueuedTunnelPacket> PopWaiting();
  // Never waits: appends queued packets to out, the k-th meant for a buffer of rooms[k] bytes,
  // at most rooms.size(); stops after a packet longer than its room and before an error entry,
  // which stays at the front for the next PopWaiting.
  void TryPopPackets(std::span<const std::size_t> rooms, std::vector<QueuedTunnelPacket>& out);
  // Wakes every waiter; later pushes fail. Returns the entries still queued.
  std::vector<QueuedTunnelPacket> CloseAndDrain();

 private:
  void PushLocked(QueuedTunnelPacket entry) REQUIRES(mu_);
  QueuedTunnelPacket PopLocked() REQUIRES(mu_);

  ReadWaiter* const waiter_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<QueuedTunnelPacket> ring_ GUARDED_BY(mu_);
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace cv::plattun
