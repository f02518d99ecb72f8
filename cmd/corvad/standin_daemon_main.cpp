// Test program: corvad with a stand-in for the connectivity component, which the profile
// runtime's core components need and which this program does not build yet. The stand-in fills
// the component's slot with a fixed, empty policy; everything else is the daemon's real parts.
#include <memory>
#include <utility>

#include "cmd/corvad/cmd/deps.h"
#include "cmd/corvad/entry.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/node_lifecycle_testing.h"

namespace {

class StandInConnectivity final : public cv::runshared::testing::FakeConnectivity {
 public:
  std::pair<cv::runshared::ConnectivitySubscriberID,
            cv::base::ChanPtr<cv::runshared::ConnectivityChangedEvent>>
  Subscribe(bool initial) override {
    auto queue = cv::base::MakeChan<cv::runshared::ConnectivityChangedEvent>(4);
    if (initial) queue->TrySend({});
    return {0, queue};
  }
};

cv::base::Result<std::shared_ptr<cv::component::ComponentAsync>> NewStandIn(
    const std::shared_ptr<cv::runshared::Context>& context) {
  auto service = std::make_shared<StandInConnectivity>();
  cv::component::testing::FakeHooks hooks{
      .setup =
          [context, service](cv::component::testing::FakeComponent&) {
            context->connectivity.Fill(service);
            return cv::base::Error();
          },
      .cleanup =
          [context, service](cv::component::testing::FakeComponent&) {
            context->connectivity.ClearIfMine(service);
          },
  };
  return std::shared_ptr<cv::component::ComponentAsync>(
      cv::component::testing::MakeFake(context, "Connectivity", nullptr, std::move(hooks)));
}

}  // namespace

int main(int argc, char** argv) {
  cv::corvad::Deps deps = cv::corvad::DefaultDeps();
  deps.setup_once = [real = deps.setup_once] {
    // Only a dependency cycle fails, and the fixed rows have none.
    cv::profiles::SystemComponentFactories()
        .RegisterAfter("Connectivity", {"Security"}, NewStandIn)
        .IgnoreError();
    real();
  };
  cv::corvad::RunEntry(argc, argv, deps);
}
