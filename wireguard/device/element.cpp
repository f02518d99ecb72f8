#include "wireguard/device/element.h"

#include "wireguard/device/pool.h"

namespace cv::wireguard::device {
namespace {

template <class Element>
void ReleaseDatagram(Element& element, Pools& pools) {
  if (element.borrowed_packet != nullptr) {
    element.borrowed_packet->Release();
    element.borrowed_packet = nullptr;
  } else if (element.buffer != nullptr) {
    pools.PutMessageBuffer(element.buffer);
    element.buffer = nullptr;
  }
  element.packet = {};
}

}  // namespace

void QueueInboundElement::ReleasePacket(Pools& pools) { ReleaseDatagram(*this, pools); }

void QueueHandshakeElement::ReleasePacket(Pools& pools) {
  ReleaseDatagram(*this, pools);
  endpoint.reset();
}

}  // namespace cv::wireguard::device
