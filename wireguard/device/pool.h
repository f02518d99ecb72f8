// Recycling pools for the data path. A WaitPool hands out values made on demand and takes them
// back for reuse; the values stay owned by the pool (and die with it), callers only borrow them
// between Get and Put. A pool grows to the peak number of values out at once and then allocates
// nothing. Pools is the device's set of six pools. Everything here is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/element.h"

namespace cv::wireguard::device {

template <class T>
class WaitPool {
 public:
  using Constructor = std::function<std::unique_ptr<T>()>;

  // max 0: unbounded, Get never waits; above 0: Get waits while max values are out.
  WaitPool(std::size_t max, Constructor constructor)
      : max_(max), constructor_(std::move(constructor)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  // A recycled value, or a new one from the constructor when none is free.
  T* Get() {
    base::MutexLock lock(mu_);
    if (max_ > 0) available_.Wait(lock, [&]() REQUIRES(mu_) { return count_ < max_; });
    ++count_;
    if (!free_.empty()) {
      T* value = free_.back();
      free_.pop_back();
      return value;
    }
    lock.Unlock();
    std::unique_ptr<T> made = constructor_();
    T* value = made.get();
    lock.Lock();
    all_.push_back(std::move(made));
    free_.reserve(all_.capacity());  // so that Put never grows the free list
    return value;
  }

  // As Get n times under one lock: use(i, value) for each, which runs under the lock and must
  // not touch the pool. Values are made under the lock, which happens only while the pool warms.
  template <class Use>
  void GetEach(std::size_t n, Use&& use) {
    base::MutexLock lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      if (max_ > 0) available_.Wait(lock, [&]() REQUIRES(mu_) { return count_ < max_; });
      ++count_;
      T* value = nullptr;
      if (!free_.empty()) {
        value = free_.back();
        free_.pop_back();
      } else {
        all_.push_back(constructor_());
        free_.reserve(all_.capacity());
        value = all_.back().get();
      }
      use(i, value);
    }
  }

  // Takes back a value from Get of this pool.
  void Put(T* value) {
    {
      base::MutexLock lock(mu_);
      free_.push_back(value);
      --count_;
    }
    if (max_ > 0) available_.NotifyOne();
  }

  // As Put for project(v) of every v of values under one lock.
  template <class Range, class Project>
  void PutEach(const Range& values, Project&& project) {
    {
      base::MutexLock lock(mu_);
      for (const auto& v : values) {
        free_.push_back(project(v));
        --count_;
      }
    }
    if (max_ > 0) available_.NotifyAll();
  }

  // Values out of the pool.
  std::size_t Count() const {
    base::MutexLock lock(mu_);
    return count_;
  }
  // Values the constructor has made; constant once the pool is warm.
  std::size_t Created() const {
    base::MutexLock lock(mu_);
    return all_.size();
  }

 private:
  const std::size_t max_;
  const Constructor constructor_;
  mutable base::Mutex mu_;
  base::CondVar available_;
  std::size_t count_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<T>> all_ GUARDED_BY(mu_);
  std::vector<T*> free_ GUARDED_BY(mu_);
};

// The device's pools (its PopulatePools). They are unbounded, as the data path needs: a cap
// would stall the TUN reader while staged packets wait for a handshake; what is in flight is
// bounded by the queues instead.
class Pools {
 public:
  // Containers get room for batch_size elements.
  explicit Pools(std::size_t batch_size);

  // A container with its mutex unlocked and no elements.
  QueueInboundElementsContainer* GetInboundElementsContainer();
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  // Forget the element references (keeping the list's capacity) and return the container.
  void PutInboundElementsContainer(QueueInboundElementsContainer* container);
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* container);

  MessageBuffer* GetMessageBuffer();
  void PutMessageBuffer(MessageBuffer* buffer);
  // A buffer for a large packet of the TUN device, of any size (its user swaps full ones in).
  std::vector<std::uint8_t>* GetUnsplitBuffer();
  void PutUnsplitBuffer(std::vector<std::uint8_t>* buffer);

  QueueInboundElement* GetInboundElement();
  // Clears every field but counter.
  void PutInboundElement(QueueInboundElement* element);
  QueueOutboundElement* GetOutboundElement();
  // An outbound element with a message buffer in every entry of out, each pool locked once.
  void GetOutboundElements(std::span<QueueOutboundElement*> out);
  // Clears buffer, packet, keypair and peer.
  void PutOutboundElement(QueueOutboundElement* element);

  // A whole inbound batch back: every element's datagram released, the elements and the
  // container returned.
  void PutInboundBatch(QueueInboundElementsContainer* container);
  // A whole outbound batch back: every element's buffer, the elements, the unsplit runs'
  // buffers and the container.
  void PutOutboundBatch(QueueOutboundElementsContainer* container);

  // For tests and benchmarks: the pools' own counts.
  struct Stats {
    std::size_t created = 0;      // values made, over all six pools
    std::size_t outstanding = 0;  // values out of their pools
  };
  Stats GetStats() const;

 private:
  static void ClearInboundElement(QueueInboundElement* element);
  static void ClearOutboundElement(QueueOutboundElement* element);

  WaitPool<QueueInboundElementsContainer> inbound_containers_;
  WaitPool<QueueOutboundElementsContainer> outbound_containers_;
  WaitPool<MessageBuffer> message_buffers_;
  WaitPool<std::vector<std::uint8_t>> unsplit_buffers_;
  WaitPool<QueueInboundElement> inbound_elements_;
  WaitPool<QueueOutboundElement> outbound_elements_;
};

}  // namespace cv::wireguard::device
