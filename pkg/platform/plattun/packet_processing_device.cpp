#include "pkg/platform/plattun/packet_processing_device.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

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
  PacketProcessingTunnelDevice(std::shared_ptr<Pipeline> pipeline, bool async_read)
      : pipeline_(std::move(pipeline)), async_read_(async_read) {
    if (async_read_)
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
    return async_read_ ? pipeline_->ReadQueued(bufs, sizes, offset)
                       : pipeline_->ReadSynchronously(bufs, sizes, offset);
  }
  void SetLogger(logging::Logger logger) override { inner().SetLogger(std::move(logger)); }
  BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return pipeline_->Write(bufs, offset);
  }

 private:
  TunnelDevice& inner() const { return pipeline_->inner(); }

  const std::shared_ptr<Pipeline> pipeline_;
  const bool async_read_;
  std::thread reader_;  // the inner read loop, with local endpoints only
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

// Keeps the inner device's LUID reachable through the wrapper.
class PacketProcessingTunnelDeviceWithLUID final : public PacketProcessingTunnelDevice,
                                                   public LUIDProvider {
 public:
  PacketProcessingTunnelDeviceWithLUID(std::shared_ptr<Pipeline> pipeline, bool async_read,
                                       const LUIDProvider& luid_provider)
      : PacketProcessingTunnelDevice(std::move(pipeline), async_read),
        luid_provider_(luid_provider) {}

  std::uint64_t LUID() const override { return luid_provider_.LUID(); }

 private:
  const LUIDProvider& luid_provider_;  // part of the inner device, which the pipeline keeps
};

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

  const bool async_read = !endpoints.empty();
  auto* luid_provider = dynamic_cast<LUIDProvider*>(inner.get());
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
  if (luid_provider) {
    return std::shared_ptr<TunnelDevice>(std::make_shared<PacketProcessingTunnelDeviceWithLUID>(
        std::move(pipeline), async_read, *luid_provider));
  }
  return std::shared_ptr<TunnelDevice>(
      std::make_shared<PacketProcessingTunnelDevice>(std::move(pipeline), async_read));
}

}  // namespace cv::plattun
