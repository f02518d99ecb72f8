// The tunnel manager: the platform's factory for the tunnel adapter, wrapped in the
// packet-processing tunnel device with the processors and local endpoints registered at that
// moment, and for the engine's UAPI listener. NativeTunnelDevice is the adapter's TUN device as
// a TunnelDevice that also offers the adapter's LUID and its non-blocking reads. Every operation
// is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/platform/plattun/tunnel_device.h"
#include "wireguard/tun/native_tun.h"

namespace cv::wireguard::ipc {
class UAPIListener;
}  // namespace cv::wireguard::ipc

namespace cv::plattun {

// The engine's UAPI listener and the function that opens it for an interface name
// (ipc::UAPIListen), which the platform hands to the manager it makes.
using UAPIListener = wireguard::ipc::UAPIListener;
using UAPIListenFunc =
    std::function<base::Result<std::shared_ptr<UAPIListener>>(std::string_view name)>;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<std::shared_ptr<TunnelDevice>> CreateTunnel(std::string_view name, int mtu,
                                                                   logging::Logger logger) = 0;
  virtual base::Result<std::shared_ptr<UAPIListener>> OpenUAPI(logging::Logger logger,
                                                               std::string_view name) = 0;
};

class NativeTunnelDevice final : public TunnelDevice,
                                 public LUIDProvider,
                                 public wireguard::tun::NonBlockingReader {
 public:
  // The device's logger is also where the adapter reports a full send ring.
  NativeTunnelDevice(std::unique_ptr<wireguard::tun::NativeTun> tun_dev, logging::Logger log)
      : tun_dev_(std::move(tun_dev)), log_(std::move(log)) {
    tun_dev_->SetLogger(log_);
  }

  int BatchSize() override { return tun_dev_->BatchSize(); }
  base::Error Close() override { return tun_dev_->Close(); }
  std::shared_ptr<base::Chan<wireguard::tun::Event>> Events() override {
    return tun_dev_->Events();
  }
  int File() override { return tun_dev_->File(); }
  logging::Logger Log() override;
  base::Result<int> MTU() override { return tun_dev_->MTU(); }
  base::Result<std::string> Name() override { return tun_dev_->Name(); }
  BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override {
    return tun_dev_->Read(bufs, sizes, offset);
  }
  void SetLogger(logging::Logger logger) override;
  BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return tun_dev_->Write(bufs, offset);
  }
  std::uint64_t LUID() const override { return tun_dev_->LUID(); }
  BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset) override {
    return tun_dev_->TryRead(bufs, sizes, offset);
  }
  base::Error WaitForRead() override { return tun_dev_->WaitForRead(); }
  std::vector<int> WaitFiles() override { return tun_dev_->WaitFiles(); }
  bool PacketsHeld() override { return tun_dev_->PacketsHeld(); }

 private:
  const std::unique_ptr<wireguard::tun::NativeTun> tun_dev_;
  base::Mutex log_mu_;
  logging::Logger log_ GUARDED_BY(log_mu_);
};

// Fails with "network interface '%s' already exists" when the host has an interface of that
// name (in the calling thread's network namespace), before the adapter is created; an error of
// creating the adapter is returned unchanged.
base::Result<std::shared_ptr<NativeTunnelDevice>> NewNativeTunnelDevice(std::string_view name,
                                                                        int mtu,
                                                                        logging::Logger logger);

class NativeManager final : public Manager {
 public:
  explicit NativeManager(UAPIListenFunc uapi_listen) : uapi_listen_(std::move(uapi_listen)) {}

  // The native device, wrapped in the packet-processing device when participants are
  // registered; errors of the device's creation are returned unchanged.
  base::Result<std::shared_ptr<TunnelDevice>> CreateTunnel(std::string_view name, int mtu,
                                                           logging::Logger logger) override;
  // Errors: "error listening on UAPI: %s" (the cause's text), or "error listening on UAPI" when
  // opening yields no listener.
  base::Result<std::shared_ptr<UAPIListener>> OpenUAPI(logging::Logger logger,
                                                       std::string_view name) override;

 private:
  const UAPIListenFunc uapi_listen_;
};

}  // namespace cv::plattun
