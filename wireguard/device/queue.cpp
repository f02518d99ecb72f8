#include "wireguard/device/queue.h"

#include "wireguard/device/pool.h"

namespace cv::wireguard::device {
namespace {

void PutBatch(Pools& pools, QueueInboundElementsContainer* container) {
  pools.PutInboundBatch(container);
}

void PutBatch(Pools& pools, QueueOutboundElementsContainer* container) {
  pools.PutOutboundBatch(container);
}

}  // namespace

std::unique_ptr<OutboundQueue> NewOutboundQueue() {
  return std::make_unique<OutboundQueue>(kQueueOutboundSize);
}

std::unique_ptr<InboundQueue> NewInboundQueue() {
  return std::make_unique<InboundQueue>(kQueueInboundSize);
}

std::unique_ptr<HandshakeQueue> NewHandshakeQueue() {
  return std::make_unique<HandshakeQueue>(kQueueHandshakeSize);
}

template <class Container>
void AutodrainingQueue<Container>::Flush() {
  while (std::optional<Container*> container = this->TryRecv()) {
    if (*container == nullptr) continue;  // a stop marker
    (*container)->mutex.acquire();
    PutBatch(pools_, *container);
  }
}

template class AutodrainingQueue<QueueInboundElementsContainer>;
template class AutodrainingQueue<QueueOutboundElementsContainer>;

}  // namespace cv::wireguard::device
