// The data path's queues. BoundedQueue is a fixed ring allocated once (a warm queue allocates
// nothing, unlike a deque-backed channel) with Go channel semantics: Send blocks while full,
// Recv while empty, Close lets receivers drain what is queued. DeviceQueue adds the count of its
// writers: it starts at 1 (the device's own reference), every writer adds itself before writing
// and removes itself when it ends, and the queue closes once the count reaches zero, so the
// workers reading it run until their last writer is gone. A peer's private queues return what
// they still hold to the pools when flushed and when destroyed. All safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/element.h"

namespace cv::wireguard::device {

class Pools;

// Capacity of the device queues and of a peer's inbound and outbound queues.
inline constexpr std::size_t kQueueOutboundSize = 1024;
inline constexpr std::size_t kQueueInboundSize = 1024;
inline constexpr std::size_t kQueueHandshakeSize = 1024;
// A batch of at most this many packets that finds its device queue empty is sealed or opened by
// the thread that made it instead of a worker (see QueueForEncryption and the receive routine).
inline constexpr std::size_t kQuietBatchSize = 1;

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), slots_(capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full; false (v dropped) once closed. Writers must not send after Close.
  bool Send(T v) {
    {
      base::MutexLock lock(mu_);
      not_full_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || count_ < capacity_; });
      if (!PushLocked(std::move(v))) return false;
    }
    not_empty_.NotifyOne();
    return true;
  }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    {
      base::MutexLock lock(mu_);
      if (count_ >= capacity_ || !PushLocked(std::move(v))) return false;
    }
    not_empty_.NotifyOne();
    return true;
  }
  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::optional<T> v;
    {
      base::MutexLock lock(mu_);
      not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || count_ > 0; });
      v = PopLocked();
    }
    if (v) not_full_.NotifyOne();
    return v;
  }
  // Never blocks; nullopt when empty.
  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      base::MutexLock lock(mu_);
      v = PopLocked();
    }
    if (v) not_full_.NotifyOne();
    return v;
  }
  // Never blocks; takes the head only when ready(head) holds. ready runs under the queue's lock
  // and must not block.
  template <class Ready>
  std::optional<T> TryRecvIf(Ready&& ready) {
    std::optional<T> v;
    {
      base::MutexLock lock(mu_);
      if (count_ == 0 || !ready(slots_[head_])) return std::nullopt;
      v = PopLocked();
    }
    not_full_.NotifyOne();
    return v;
  }
  // Idempotent.
  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    not_full_.NotifyAll();
    not_empty_.NotifyAll();
  }

  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    base::MutexLock lock(mu_);
    return count_;
  }
  std::size_t Capacity() const { return capacity_; }
  bool Full() const { return Size() >= Capacity(); }

 private:
  bool PushLocked(T&& v) REQUIRES(mu_) {
    if (closed_) return false;
    slots_[(head_ + count_) % capacity_] = std::move(v);
    ++count_;
    return true;
  }
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> v(std::move(slots_[head_]));
    slots_[head_] = T{};  // drop what the moved-from slot may still reference
    head_ = (head_ + 1) % capacity_;
    --count_;
    return v;
  }

  mutable base::Mutex mu_;
  base::CondVar not_full_;
  base::CondVar not_empty_;
  const std::size_t capacity_;
  std::vector<T> slots_ GUARDED_BY(mu_);  // capacity_ of them
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

template <class T>
class DeviceQueue {
 public:
  explicit DeviceQueue(std::size_t capacity) : queue_(capacity) {}

  // A writer (or n) starts writing. Throws std::logic_error once the queue has closed.
  void AddWriters(int n) {
    int writers = writers_.load();
    do {
      if (writers <= 0) throw std::logic_error("writer added to a closed queue");
    } while (!writers_.compare_exchange_weak(writers, writers + n));
  }
  // A writer has ended; the last one closes the queue.
  void WriterDone() {
    int writers = writers_.load();
    do {
      if (writers <= 0) throw std::logic_error("negative writer count");
    } while (!writers_.compare_exchange_weak(writers, writers - 1));
    if (writers == 1) queue_.Close();
  }

  bool Send(T v) { return queue_.Send(std::move(v)); }
  bool TrySend(T v) { return queue_.TrySend(std::move(v)); }
  std::optional<T> Recv() { return queue_.Recv(); }
  bool Closed() const { return queue_.Closed(); }
  std::size_t Size() const { return queue_.Size(); }
  bool Full() const { return queue_.Full(); }

 private:
  BoundedQueue<T> queue_;
  std::atomic<int> writers_{1};  // the device's own reference
};

// Encryption queue (outboundQueue): outbound batches.
using OutboundQueue = DeviceQueue<QueueOutboundElementsContainer*>;
// Decryption queue (inboundQueue): inbound batches.
using InboundQueue = DeviceQueue<QueueInboundElementsContainer*>;
// Handshake queue: single handshake messages by value.
using HandshakeQueue = DeviceQueue<QueueHandshakeElement>;

std::unique_ptr<OutboundQueue> NewOutboundQueue();
std::unique_ptr<InboundQueue> NewInboundQueue();
std::unique_ptr<HandshakeQueue> NewHandshakeQueue();

// A peer's private queue of batches in order. A null container is the stop marker of the
// peer's sequential task. Flush and the destructor hand every batch left to the pools, which
// must outlive the queue.
template <class Container>
class AutodrainingQueue : public BoundedQueue<Container*> {
 public:
  static constexpr std::size_t kCapacity = 1024;

  explicit AutodrainingQueue(Pools& pools) : BoundedQueue<Container*>(kCapacity), pools_(pools) {}
  ~AutodrainingQueue() { Flush(); }

  // Takes out every batch without waiting. Each is locked first, which waits for a worker still
  // processing it; then its datagrams or buffers, elements and container go back to the pools.
  void Flush();

 private:
  Pools& pools_;
};

using AutodrainingInboundQueue = AutodrainingQueue<QueueInboundElementsContainer>;
using AutodrainingOutboundQueue = AutodrainingQueue<QueueOutboundElementsContainer>;

extern template class AutodrainingQueue<QueueInboundElementsContainer>;
extern template class AutodrainingQueue<QueueOutboundElementsContainer>;

}  // namespace cv::wireguard::device
