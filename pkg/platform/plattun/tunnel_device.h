// TunnelDevice: the device interface shared by the native tunnel device, the packet-processing
// tunnel device in front of it and the WireGuard engine that runs over either. It is the TUN
// interface of the engine (wireguard/tun/tun.h) plus the device's logger. LUIDProvider is the
// optional face of a device whose adapter has a LUID (on Linux the interface index); find it
// with dynamic_cast.
#pragma once

#include <cstdint>

#include "logging/logger.h"
#include "wireguard/tun/tun.h"

namespace cv::plattun {

// The error of every operation on a closed device or detached endpoint: "file already closed".
inline const base::Error& ErrClosed = wireguard::tun::ErrClosed;

using BatchResult = wireguard::tun::BatchResult;

class TunnelDevice : public wireguard::tun::Device {
 public:
  virtual logging::Logger Log() = 0;
  // A default-constructed Logger (logging::NoLogger()) writes nothing.
  virtual void SetLogger(logging::Logger logger) = 0;
};

class LUIDProvider {
 public:
  virtual ~LUIDProvider() = default;
  // The adapter's 64-bit LUID, 0 once the device is closed.
  virtual std::uint64_t LUID() const = 0;
};

}  // namespace cv::plattun
