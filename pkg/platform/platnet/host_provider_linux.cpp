// The host provider: the generic provider with route table lookups, plus change notifications
// of the host's addresses and routes, debounced into fresh snapshots.
#include <memory>

#include "base/task_group.h"
#include "base/thread_name.h"
#include "pkg/platform/platnet/generic_provider.h"
#include "pkg/platform/platnet/route_select.h"
#include "pkg/platform/platnet/snapshot_watcher.h"

namespace cv::platnet {
namespace {

class WindowsProvider : public GenericProvider {
 public:
  WindowsProvider(const Config& config, std::shared_ptr<const HostOps> ops)
      : GenericProvider(
            config.default_route_target,
            [ops](const base::Context&, const base::Addr& destination,
                  const std::vector<Interface>& interfaces) {
              return WindowsRouteTo(*ops, destination, interfaces);
            },
            [ops](const base::Context&, const std::vector<base::Addr>& destinations) {
              return WindowsRouteToMultiple(*ops, destinations);
            },
            ops),
        debounce_(config.notification_debounce) {}

  base::Result<base::ChanPtr<platnet::Snapshot>> Watch(const base::Context& ctx) override {
    auto wake = std::make_shared<WakeSignal>();
    auto notify = [wake] { wake->Notify(); };
    CV_ASSIGN_OR_RETURN(ChangeRegistration addresses, ops().notify_address_changes(notify));
    base::Result<ChangeRegistration> routes = ops().notify_route_changes(notify);
    if (!routes.ok()) {
      addresses();
      return routes.error();
    }

    auto out = base::MakeChan<platnet::Snapshot>(1);
    auto [watch_ctx, cancel] = base::WithCancel(ctx);
    tasks_.Spawn(cancel, [this, watch_ctx = watch_ctx, wake, out, addresses,
                          routes = std::move(routes).value()] {
      base::SetThreadName("net-notify");
      WatchSnapshots(
          watch_ctx, debounce_, wake,
          [this](const base::Context& snapshot_ctx) { return Snapshot(snapshot_ctx); }, *out);
      addresses();
      routes();
    });
    return out;
  }

 private:
  const base::Duration debounce_;
  base::TaskGroup tasks_;
};

}  // namespace

std::shared_ptr<Provider> NewWindowsProvider(const Config& config, HostOps ops) {
  return std::make_shared<WindowsProvider>(config.WithDefaults(),
                                           std::make_shared<const HostOps>(std::move(ops)));
}

}  // namespace cv::platnet
