// LocalEndpointBase: the attach, detach and inject behaviour of a local packet endpoint. An
// endpoint derives from it and adds ProcessLocalTunnelPacket. It is never attached (injection
// fails with ErrNotAttached), attached to one device (injection goes there) or detached (the
// closed error); detaching and attaching again is allowed. Safe from any thread: the injector
// is called outside the lock, so an injection may race with a detach and then either reaches
// the device (which answers with the closed error once closed) or sees the detached state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/mutex.h"
#include "pkg/platform/plattun/participants.h"

namespace cv::plattun {

// "local endpoint is not attached to a tunnel"
extern const base::Error ErrNotAttached;
// "plattun: local endpoint is already attached to a tunnel"
extern const base::Error ErrAlreadyAttached;

class LocalEndpointBase : public LocalPacketEndpoint {
 public:
  base::Error AttachLocalPacketInjector(std::shared_ptr<PacketInjector> injector) override;
  void DetachLocalPacketInjector() override;
  // Sends a packet of the endpoint's own through the device it is attached to.
  base::Error InjectTunnelPacket(Direction direction, std::span<const std::uint8_t> packet);
  // The injector of the device the endpoint is attached to; none, with the error an injection
  // reports, while it is not. Holding it keeps injecting safe after a detach (the device then
  // answers with the closed error).
  std::shared_ptr<PacketInjector> AttachedInjector(base::Error& detached);

 private:
  base::SharedMutex mu_;
  std::shared_ptr<PacketInjector> injector_ GUARDED_BY(mu_);
  std::uint64_t attachment_id_ GUARDED_BY(mu_) = 0;  // non-zero while attached
  base::Error detached_err_ GUARDED_BY(mu_);         // reported after a detach
};

}  // namespace cv::plattun
