#include "pkg/platform/plattun/packet_processing_device.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"
#include "pkg/platform/plattun/pipeline.h"
#include "pkg/platform/plattun/registry.h"

namespace cv::plattun {
namespace {

// What a local endpoint injects through. It keeps the pipeline alive, not the device: an
// endpoint that still holds it after the device is gone gets the closed error.
class LocalEndpointInjector final : public PacketInjector {
 public:
  explicit LocalEndpointInjector(std::shared_ptr<Pipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}

  base::Error InjectTunnelPacket(Direction direction,
                                 std::span<const std::uint8_t> packet) override {
    return pipeline_->Inject(direction, packet);
  }
  base::Error InjectTunnelPackets(Direction direction,
                                  std::span<const std::span<const std::uint8_t>> packets) override {
    return pipeline_->InjectBatch(direction, packets);
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

class PacketProcessingTunnelDevice : public TunnelDevice {
 public:
  explicit PacketProcessingTunnelDevice(std::shared_ptr<Pipeline> pipeline)
      : pipeline_(std::move(pipeline)) {
    if (pipeline_->read_mode() == ReadMode::kQueued)
      reader_ = std::thread([pipeline = pipeline_] {
        base::SetThreadName("tun-inner-read");
        pipeline->ReadInnerLoop();
      });
  }
  ~PacketProcessingTunnelDevice() override { Close().IgnoreError(); }

  int BatchSize() override { return inner().BatchSize(); }
  base::Error Close() override;
  std::shared_ptr<base::Chan<wireguard::tun::Event>> Events() override { return inner().Events(); }
  int File() override { return inner().File(); }
  logging::Logger Log() override { return inner().Log(); }
  base::Result<int> MTU() override { return inner().MTU(); }
  base::Result<std::string> Name() override { return inner().Name(); }
  BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override {
    switch (pipeline_->read_mode()) {
      case ReadMode::kQueued:
        return pipeline_->ReadQueued(bufs, sizes, offset);
      case ReadMode::kNonBlocking:
        return pipeline_->ReadNonBlocking(bufs, sizes, offset);
      case ReadMode::kSynchronous:
        break;
    }
    return pipeline_->ReadSynchronously(bufs, sizes, offset);
  }
  void SetLogger(logging::Logger logger) override { inner().SetLogger(std::move(logger)); }
  BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return pipeline_->Write(bufs, offset);
  }

 protected:
  const std::shared_ptr<Pipeline> pipeline_;

 private:
  TunnelDevice& inner() const { return pipeline_->inner(); }

  std::thread reader_;  // the inner read loop, in ReadMode::kQueued only
  std::once_flag close_once_;
};

base::Error PacketProcessingTunnelDevice::Close() {
  base::Error err;
  std::call_once(close_once_, [&] {
    pipeline_->Shutdown();
    err = inner().Close();  // ends a pending inner read
    if (reader_.joinable()) reader_.join();
    for (const auto& endpoint : pipeline_->local_endpoints()) endpoint->DetachLocalPacketInjector();
  });
  return err;
}

// Over an inner device with non-blocking reads: the engine waits on the wait files itself and
// reads without waiting, also right after a write (ReadMode::kNonBlocking).
class NonBlockingPacketProcessingTunnelDevice : public PacketProcessingTunnelDevice,
                                                public wireguard::tun::NonBlockingReader {
 public:
  using PacketProcessingTunnelDevice::PacketProcessingTunnelDevice;

  BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset) override {
    return pipeline_->TryRead(bufs, sizes, offset);
  }
  base::Error WaitForRead() override { return pipeline_->WaitForRead(); }
  std::vector<int> WaitFiles() override { return pipeline_->WaitFiles(); }
  bool PacketsHeld() override { return pipeline_->PacketsHeld(); }
};

// Keeps the inner device's LUID reachable through the wrapper.
template <class Device>
class WithLUID final : public Device, public LUIDProvider {
 public:
  WithLUID(std::shared_ptr<Pipeline> pipeline, const LUIDProvider& luid_provider)
      : Device(std::move(pipeline)), luid_provider_(luid_provider) {}

  std::uint64_t LUID() const override { return luid_provider_.LUID(); }

 private:
  const LUIDProvider& luid_provider_;  // part of the inner device, which the pipeline keeps
};

template <class Device>
std::shared_ptr<TunnelDevice> MakeDevice(std::shared_ptr<Pipeline> pipeline,
                                         const LUIDProvider* luid_provider) {
  if (luid_provider) return std::make_shared<WithLUID<Device>>(std::move(pipeline), *luid_provider);
  return std::make_shared<Device>(std::move(pipeline));
}

template <class T>
void DropMissing(std::vector<std::shared_ptr<T>>& list) {
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

}  // namespace

base::Result<std::shared_ptr<TunnelDevice>> WrapTunnelDeviceWithRegisteredProcessors(
    const std::shared_ptr<TunnelDevice>& inner) {
  TunnelHandlers handlers = RegisteredTunnelHandlersSnapshot();
  return WrapTunnelDeviceWithLocalPacketEndpoints(inner, std::move(handlers.processors),
                                                  std::move(handlers.local_endpoints));
}

base::Result<std::shared_ptr<TunnelDevice>> WrapTunnelDeviceWithLocalPacketEndpoints(
    const std::shared_ptr<TunnelDevice>& inner, std::vector<std::shared_ptr<Processor>> processors,
    std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints) {
  if (!inner) return base::Error::New("no tunnel device to wrap");
  DropMissing(processors);
  DropMissing(endpoints);
  if (processors.empty() && endpoints.empty()) return inner;

  const auto* luid_provider = dynamic_cast<const LUIDProvider*>(inner.get());
  auto pipeline = std::make_shared<Pipeline>(inner, std::move(processors), std::move(endpoints));
  const auto& attach = pipeline->local_endpoints();
  for (std::size_t i = 0; i < attach.size(); ++i) {
    base::Error err =
        attach[i]->AttachLocalPacketInjector(std::make_shared<LocalEndpointInjector>(pipeline));
    if (err) {
      for (std::size_t j = 0; j < i; ++j) attach[j]->DetachLocalPacketInjector();
      return base::Errorf("attaching local packet endpoint: {}", err);
    }
  }
  if (pipeline->read_mode() == ReadMode::kNonBlocking) {
    return MakeDevice<NonBlockingPacketProcessingTunnelDevice>(std::move(pipeline), luid_provider);
  }
  return MakeDevice<PacketProcessingTunnelDevice>(std::move(pipeline), luid_provider);
}

}  // namespace cv::plattun
