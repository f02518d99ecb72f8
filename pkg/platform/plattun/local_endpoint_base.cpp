#include "pkg/platform/plattun/local_endpoint_base.h"

#include "pkg/platform/plattun/tunnel_device.h"

namespace cv::plattun {

const base::Error ErrNotAttached = base::Error::New("local endpoint is not attached to a tunnel");
const base::Error ErrAlreadyAttached =
    base::Error::New("plattun: local endpoint is already attached to a tunnel");

base::Error LocalEndpointBase::AttachLocalPacketInjector(std::shared_ptr<PacketInjector> injector) {
  base::MutexLock lock(mu_);
  if (attachment_id_ != 0) return ErrAlreadyAttached;
  attachment_id_ = 1;
  injector_ = std::move(injector);
  detached_err_ = {};
  return {};
}

void LocalEndpointBase::DetachLocalPacketInjector() {
  std::shared_ptr<PacketInjector> released;  // the device's state may go with it: outside the lock
  base::MutexLock lock(mu_);
  attachment_id_ = 0;
  released = std::move(injector_);
  detached_err_ = ErrClosed;
}

std::shared_ptr<PacketInjector> LocalEndpointBase::AttachedInjector(base::Error& detached) {
  base::ReaderLock lock(mu_);
  if (!injector_) detached = detached_err_ ? detached_err_ : ErrNotAttached;
  return injector_;
}

base::Error LocalEndpointBase::InjectTunnelPacket(Direction direction,
                                                  std::span<const std::uint8_t> packet) {
  base::Error detached;
  std::shared_ptr<PacketInjector> injector = AttachedInjector(detached);
  if (injector) return injector->InjectTunnelPacket(direction, packet);
  return detached;
}

}  // namespace cv::plattun
