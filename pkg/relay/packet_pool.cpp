#include "pkg/relay/packet_pool.h"

#include <utility>

#include "base/mutex.h"

namespace cv::relay {

void InboundPacket::Release() {
  std::shared_ptr<InboundPacketPool> owner = std::move(owner_);
  if (owner == nullptr) return;
  length_ = 0;
  addr_ = NodeAddress();
  owner->ReleaseInboundPacket(this);
}

InboundPacketPool::~InboundPacketPool() {
  for (InboundPacket* packet : spare_) delete packet;
}

InboundPacket* InboundPacketPool::GetInboundPacket() {
  InboundPacket* packet = nullptr;
  {
    base::MutexLock lock(mu_);
    ++lent_;
    if (!spare_.empty()) {
      packet = spare_.back();
      spare_.pop_back();
    }
  }
  if (packet == nullptr) packet = new InboundPacket(buffer_size_);
  packet->owner_ = shared_from_this();
  return packet;
}

std::size_t InboundPacketPool::Lent() const {
  base::MutexLock lock(mu_);
  return lent_;
}

void InboundPacketPool::ReleaseInboundPacket(InboundPacket* packet) {
  base::MutexLock lock(mu_);
  --lent_;
  spare_.push_back(packet);
}

std::shared_ptr<InboundPacketPool> NewInboundPacketPool(std::size_t buffer_size) {
  return std::make_shared<InboundPacketPool>(buffer_size);
}

}  // namespace cv::relay
