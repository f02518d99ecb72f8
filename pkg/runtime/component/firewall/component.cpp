#include "pkg/runtime/component/firewall/component.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/system/system_cfg.h"

namespace cv::component::firewall {

Component::Component(std::shared_ptr<runshared::Context> context)
    : ComponentBase(std::move(context), "Firewall", "Firewall", EmptyState()) {}

Component::~Component() { Stop(); }

base::Error Component::Setup() {
  std::shared_ptr<Component> self = shared_from_this();
  context().diagnostics.conntrack.Fill(self);
  context().diagnostics.firewall.Fill(self);
  context().diagnostics.outbound_nat.Fill(self);
  return {};
}

void Component::Cleanup() {
  std::shared_ptr<Component> self = weak_from_this().lock();
  if (!self) return;
  context().diagnostics.conntrack.ClearIfMine(self);
  context().diagnostics.firewall.ClearIfMine(self);
  context().diagnostics.outbound_nat.ClearIfMine(self);
}

base::Error Component::Start() {
  base::MutexLock lock(mu_);
  if (processor_) return {};
  const system::SystemCfg& cfg = context().system_cfg;
  if (cfg.disable_firewall) {
    log().Warn("Tunnel firewall disabled by configuration; allowing all tunnel packets");
  }
  if (cfg.disable_nat) log().Warn("Tunnel route NAT disabled by configuration");
  if (cfg.disable_firewall && cfg.disable_nat) return {};
  CV_ASSIGN_OR_RETURN(
      processor_, NewFirewallPacketProcessor(log(), cfg.tunnel_mtu, context().connectivity.Get(),
                                             !cfg.disable_firewall, !cfg.disable_nat,
                                             context().runtime_cfg.port));
  registration_ = plattun::RegisterProcessor(processor_, kProcessorPriority);
  return {};
}

void Component::Stop() {
  base::MutexLock lock(mu_);
  // Tunnel devices made earlier keep the processor in their snapshot.
  registration_.Unregister();
  registration_.id = 0;
  if (processor_) processor_->Close();
  processor_ = nullptr;
}

std::shared_ptr<FirewallPacketProcessor> Component::CurrentProcessor() const {
  base::ReaderLock lock(mu_);
  return processor_;
}

base::Result<runshared::ConntrackFlowsSnapshot> Component::GetConntrackFlows(base::Time now) {
  const system::SystemCfg& cfg = context().system_cfg;
  if (cfg.disable_firewall && cfg.disable_nat) return runshared::ErrConnectionTrackingDisabled;
  std::shared_ptr<FirewallPacketProcessor> processor = CurrentProcessor();
  if (!processor) return runshared::ErrDiagnosticsUnavailable;
  return runshared::ConntrackFlowsSnapshot{processor->ConntrackFlowSnapshots(now)};
}

base::Result<runshared::FirewallRulesSnapshot> Component::GetFirewallRules() {
  if (context().system_cfg.disable_firewall) return runshared::ErrFirewallDisabled;
  std::shared_ptr<FirewallPacketProcessor> processor = CurrentProcessor();
  if (!processor) return runshared::ErrDiagnosticsUnavailable;
  return runshared::FirewallRulesSnapshot{processor->RuleSnapshots()};
}

base::Result<std::vector<runshared::OutboundNATRule>> Component::GetOutboundNATRules() {
  if (context().system_cfg.disable_nat) return runshared::ErrNATDisabled;
  std::shared_ptr<FirewallPacketProcessor> processor = CurrentProcessor();
  if (!processor) return runshared::ErrDiagnosticsUnavailable;
  return processor->OutboundNATRuleSnapshots();
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return MakeComponent<Component>(std::move(context));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("Firewall", {"Connectivity"},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::firewall
