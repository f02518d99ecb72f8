#include "wireguard/conn/packet_pool.h"

#include <utility>

namespace cv::wireguard::conn {

void PooledPacket::Release() {
  if (!pool_) return;
  // The local reference may be the pool's last; it then deletes this packet on scope exit,
  // after which nothing here touches a member.
  std::shared_ptr<PacketPool> pool = std::move(pool_);
  pool->Put(this);
}

PooledPacket* PacketPool::Get() {
  PooledPacket* packet = nullptr;
  {
    base::MutexLock lock(mu_);
    if (free_.empty()) {
      all_.push_back(std::make_unique<PooledPacket>());
      free_.reserve(all_.capacity());  // Put never has to grow the free list
      packet = all_.back().get();
    } else {
      packet = free_.back();
      free_.pop_back();
    }
  }
  packet->pool_ = shared_from_this();
  return packet;
}

void PacketPool::Put(PooledPacket* packet) {
  packet->size_ = 0;
  packet->endpoint_.reset();
  packet->pool_.reset();
  base::MutexLock lock(mu_);
  free_.push_back(packet);
}

std::size_t PacketPool::Outstanding() const {
  base::MutexLock lock(mu_);
  return all_.size() - free_.size();
}

std::size_t PacketPool::Created() const {
  base::MutexLock lock(mu_);
  return all_.size();
}

}  // namespace cv::wireguard::conn
