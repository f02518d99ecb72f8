// The device's network side: the bind, and under the net lock the port and firewall mark it
// opens with and whether roaming is partly off for broken mobile semantics; plus the wait group
// of the receive routines of the open bind.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "wireguard/conn/conn.h"

namespace cv::wireguard::device {

class DeviceNet {
 public:
  base::SharedMutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // Set once with the device, before its tasks start. The bind serialises its own Send with
  // Close and Open, so the data path sends without the lock and never holds it across a system
  // call.
  const std::shared_ptr<conn::Bind>& bind() const { return bind_; }
  void SetBind(std::shared_ptr<conn::Bind> bind) { bind_ = std::move(bind); }

  std::uint16_t port() const REQUIRES_SHARED(mutex_) { return port_; }
  void set_port(std::uint16_t port) REQUIRES(mutex_) { port_ = port; }
  std::uint32_t fwmark() const REQUIRES_SHARED(mutex_) { return fwmark_; }
  void set_fwmark(std::uint32_t mark) REQUIRES(mutex_) { fwmark_ = mark; }

  // Under a lock of their own.
  bool RoamingBroken() const {
    base::ReaderLock lock(mutex_);
    return broken_roaming_;
  }
  void MarkRoamingBroken() {
    base::MutexLock lock(mutex_);
    broken_roaming_ = true;
  }

  base::WaitGroup& stopping() { return stopping_; }  // the receive routines

 private:
  base::WaitGroup stopping_;
  mutable base::SharedMutex mutex_;
  std::shared_ptr<conn::Bind> bind_;
  std::uint16_t port_ GUARDED_BY(mutex_) = 0;
  std::uint32_t fwmark_ GUARDED_BY(mutex_) = 0;
  bool broken_roaming_ GUARDED_BY(mutex_) = false;
};

}  // namespace cv::wireguard::device
