#include <memory>
#include <utility>

#include "pkg/platform/platstack/stack.h"
#include "pkg/runtime/component/dns/transport.h"

namespace cv::component::dns {
namespace {

class PlatstackTunnelStack final : public TunnelStack {
 public:
  explicit PlatstackTunnelStack(std::shared_ptr<platstack::Stack> stack)
      : stack_(std::move(stack)) {}

  base::Result<std::unique_ptr<platstack::PacketConn>> ListenUDP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<platstack::Direction>& directions) override {
    return stack_->ListenUDP(ctx, local, directions);
  }
  base::Result<std::unique_ptr<platstack::Listener>> ListenTCP(
      const base::Context& ctx, const base::AddrPort& local,
      const std::vector<platstack::Direction>& directions) override {
    return stack_->ListenTCP(ctx, local, directions);
  }
  const void* Identity() const override { return stack_.get(); }

 private:
  const std::shared_ptr<platstack::Stack> stack_;
};

}  // namespace

std::shared_ptr<TunnelStack> NewTunnelStack(std::shared_ptr<platstack::Stack> stack) {
  if (!stack) return nullptr;
  return std::make_shared<PlatstackTunnelStack>(std::move(stack));
}

}  // namespace cv::component::dns
