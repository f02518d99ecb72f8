#include "pkg/platform/plattun/packet_buffers.h"

#include <utility>

namespace cv::plattun {

PooledBuffer BufferPool::Get(std::size_t n) {
  PooledBuffer buffer;
  Get(n, std::span(&buffer, 1));
  return buffer;
}

void BufferPool::Get(std::size_t n, std::span<PooledBuffer> slots) {
  if (n == 0) {
    for (PooledBuffer& slot : slots) slot = {};
    return;
  }
  {
    base::MutexLock lock(mu_);
    for (PooledBuffer& slot : slots) {
      slot = {};
      if (idle_.empty()) continue;
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  for (PooledBuffer& slot : slots) {
    if (slot.capacity_ < n) {
      slot.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      slot.capacity_ = n;
    }
    slot.size_ = n;
  }
}

void BufferPool::Put(PooledBuffer buffer) {
  if (!buffer.data_) return;
  buffer.size_ = 0;
  base::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(buffer));
}

void BufferPool::Put(std::span<QueuedTunnelPacket> entries) {
  base::MutexLock lock(mu_);
  for (QueuedTunnelPacket& entry : entries) {
    PooledBuffer buffer = std::move(entry.storage);
    if (!buffer.data_ || idle_.size() >= kMaxIdle) continue;
    buffer.size_ = 0;
    idle_.push_back(std::move(buffer));
  }
}

InjectedReadQueue::InjectedReadQueue(std::size_t capacity, ReadWaiter* waiter)
    : waiter_(waiter), ring_(capacity) {}

void InjectedReadQueue::PushLocked(QueuedTunnelPacket entry) {
  if (count_ == 0 && waiter_ != nullptr) waiter_->Set();
  ring_[(head_ + count_) % ring_.size()] = std::move(entry);
  ++count_;
}

InjectedReadQueue::PushResult InjectedReadQueue::TryPush(QueuedTunnelPacket& entry) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return PushResult::kClosed;
    if (count_ == ring_.size()) return PushResult::kFull;
    PushLocked(std::move(entry));
  }
  changed_.NotifyAll();
  return PushResult::kQueued;
}

bool InjectedReadQueue::PushWaiting(QueuedTunnelPacket entry) {
  {
    base::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || count_ < ring_.size(); });
    if (closed_) return false;
    PushLocked(std::move(entry));
  }
  changed_.NotifyAll();
  return true;
}

std::size_t InjectedReadQueue::PushAllWaiting(std::span<QueuedTunnelPacket> entries) {
  std::size_t queued = 0;
  while (queued < entries.size()) {
    {
      base::MutexLock lock(mu_);
      changed_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || count_ < ring_.size(); });
      if (closed_) return queued;
      for (; queued < entries.size() && count_ < ring_.size(); ++queued) {
        PushLocked(std::move(entries[queued]));
      }
    }
    changed_.NotifyAll();
  }
  return queued;
}

QueuedTunnelPacket InjectedReadQueue::PopLocked() {
  QueuedTunnelPacket entry = std::move(ring_[head_]);
  ring_[head_] = {};
  head_ = (head_ + 1) % ring_.size();
  --count_;
  if (count_ == 0 && waiter_ != nullptr && !closed_) waiter_->Clear();
  return entry;
}

std::optional<QueuedTunnelPacket> InjectedReadQueue::PopWaiting() {
  std::optional<QueuedTunnelPacket> entry;
  {
    base::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || count_ > 0; });
    if (closed_) return std::nullopt;
    entry = PopLocked();
  }
  changed_.NotifyAll();
  return entry;
}

void InjectedReadQueue::TryPopPackets(std::span<const std::size_t> rooms,
                                      std::vector<QueuedTunnelPacket>& out) {
  std::size_t taken = 0;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    while (taken < rooms.size() && count_ > 0 && !ring_[head_].err) {
      out.push_back(PopLocked());
      if (out.back().length > rooms[taken++]) break;
    }
  }
  if (taken > 0) changed_.NotifyAll();
}

std::vector<QueuedTunnelPacket> InjectedReadQueue::CloseAndDrain() {
  std::vector<QueuedTunnelPacket> left;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    while (count_ > 0) left.push_back(PopLocked());
    if (waiter_ != nullptr) waiter_->Set();
  }
  changed_.NotifyAll();
  return left;
}

}  // namespace cv::plattun
