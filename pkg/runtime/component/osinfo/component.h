// The OS component "OS": writes the operating system, the architecture and the agent's image
// into every report and the machine's load, uptime and controller latency into every status.
// The latency comes from the link checker, which pings the controller host from Start to Stop.
// Nothing is saved.
//
// Threads: the operations run on the component's loop; the link checker has its own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/osinfo/link_checker.h"
#include "pkg/runtime/component/osinfo/metrics.h"

namespace cv::component::osinfo {

// "amd64", with "-v2", "-v3" or "-v4" for a build above the x86-64 baseline; "arm64".
std::string_view BuildArch();
// The kernel's system name in lower case ("linux").
std::string SystemName();

class Component final : public ComponentBase<EmptyState> {
 public:
  // cv::component::Component.
  void GetReport(msg::Report& report) override;
  void GetStatus(msg::Status& status) override;
  base::Error Start() override;
  void Stop() override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  explicit Component(std::shared_ptr<runshared::Context> context);

  std::unique_ptr<LinkChecker> link_checker_;  // between Start and Stop
  CpuSampler cpu_;
};

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);

// Registers "OS" with no predecessors.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::osinfo
