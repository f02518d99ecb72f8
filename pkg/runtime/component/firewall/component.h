// The firewall component "Firewall": owns the tunnel's FirewallPacketProcessor from Start to
// Stop, registers it with the tunnel device's processor registry, and serves the conntrack,
// firewall rules and outbound NAT diagnostics. It must start before the tunnel component, which
// takes one snapshot of the registered processors when it creates the adapter.
//
// Threads: the lifecycle runs on the component's loop; the diagnostics come from the runtime's
// thread, read the switches without a lock and hold mu_ only to read processor_. Start and Stop
// hold mu_ for writing for their whole run, the processor's construction and Close included.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/plattun/registry.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/firewall/packet_processor.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::component::firewall {

class Component final : public ComponentBase<EmptyState>,
                        public runshared::ConntrackDiagnosticsService,
                        public runshared::FirewallDiagnosticsService,
                        public runshared::OutboundNATDiagnosticsService,
                        public std::enable_shared_from_this<Component> {
 public:
  // A component dropped while started leaves no processor registered or running.
  ~Component() override;

  // cv::component::Component.
  void Cleanup() override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;

  // The diagnostics services.
  base::Result<runshared::ConntrackFlowsSnapshot> GetConntrackFlows(base::Time now) override;
  base::Result<runshared::FirewallRulesSnapshot> GetFirewallRules() override;
  base::Result<std::vector<runshared::OutboundNATRule>> GetOutboundNATRules() override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  explicit Component(std::shared_ptr<runshared::Context> context);

  // The processor, or null outside Start..Stop.
  std::shared_ptr<FirewallPacketProcessor> CurrentProcessor() const;

  mutable base::SharedMutex mu_;
  std::shared_ptr<FirewallPacketProcessor> processor_ GUARDED_BY(mu_);  // guarded by mu_
  plattun::ProcessorRegistration registration_ GUARDED_BY(mu_);         // likewise
};

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);

// Registers "Firewall" after "Connectivity".
base::Error Register(FactoryList& factories);

}  // namespace cv::component::firewall
