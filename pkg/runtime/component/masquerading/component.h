// The masquerading component "Masq": works out the masquerading rules for the networks behind
// this node from the resolved policy and hands them to the masquerading manager while the tunnel
// is up, clearing the manager when it is not. It follows the connectivity and tunnel services,
// retries a failed reconciliation after 1 s, and serves the Masquerading and InboundNAT
// diagnostics.
//
// Threads: the loop runs the lifecycle, every reconciliation, the retries (ReconcilingComponent)
// and the waits of the reset at Stop. GetMasquerading comes from the runtime's thread and takes
// snapshot_mu_ shared; a reconciliation holds it exclusively across its manager calls.
// GetInboundNATRules reads only the configuration and the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platmasq/manager.h"
#include "pkg/platform/platmasq/rule.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/reconciling_component.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::component::masquerading {

inline constexpr base::Duration kResetRetryDelay = std::chrono::milliseconds(250);
inline constexpr int kResetAttempts = 3;

struct Dependencies {
  std::shared_ptr<platmasq::Manager> masquerading;  // null: no masquerading manager installed
  std::shared_ptr<base::TimeSource> clock;          // null: the system clock
};

class Component final : public ReconcilingComponent,
                        public runshared::MasqueradingDiagnosticsService,
                        public runshared::InboundNATDiagnosticsService,
                        public std::enable_shared_from_this<Component> {
 public:
  // cv::component::Component.
  void Cleanup() override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;

  // runshared::MasqueradingDiagnosticsService; never fails.
  base::Result<runshared::MasqueradingSnapshot> GetMasquerading() override;
  // runshared::InboundNATDiagnosticsService.
  base::Result<std::vector<runshared::InboundNATRule>> GetInboundNATRules() override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, Dependencies deps);

  base::Error Reconcile(const connectivity::ResolvedPolicySnapshot& snapshot) override;

  bool NATDisabled() const;
  std::vector<platmasq::Rule> DesiredRules(const connectivity::ResolvedPolicySnapshot& snapshot);
  base::Error ReconcilePlatformMasquerading(const std::vector<platmasq::Rule>& desired,
                                            const runshared::TunnelSnapshot& tunnel);
  base::Error ReconcileWithoutTunnelLocked(const runshared::TunnelSnapshot& tunnel)
      REQUIRES(snapshot_mu_);
  base::Error ActivateLocked(const runshared::TunnelSnapshot& tunnel) REQUIRES(snapshot_mu_);
  base::Error UpdateLocked(const runshared::TunnelSnapshot& tunnel) REQUIRES(snapshot_mu_);
  void MarkClearedLocked() REQUIRES(snapshot_mu_);
  void MarkChangedLocked() REQUIRES(snapshot_mu_);
  void LogReconcileSuccess(std::string_view verb, const runshared::TunnelSnapshot& tunnel);
  std::size_t AppliedCount() const;
  void ResetPlatformMasqueradingWithRetry(std::string_view reason);

  const std::shared_ptr<platmasq::Manager> masquerading_;

  mutable base::SharedMutex snapshot_mu_;
  std::vector<platmasq::Rule> applied_rules_ GUARDED_BY(snapshot_mu_);
  std::vector<platmasq::Rule> desired_rules_;
  std::string last_apply_error_ GUARDED_BY(snapshot_mu_);
  std::optional<base::Time> last_updated_at_ GUARDED_BY(snapshot_mu_);
  std::uint64_t active_tunnel_generation_ GUARDED_BY(snapshot_mu_) = 0;
  bool platform_tunnel_active_ GUARDED_BY(snapshot_mu_) = false;
  bool platform_state_initialized_ GUARDED_BY(snapshot_mu_) = false;
  bool platform_state_dirty_ GUARDED_BY(snapshot_mu_) = false;
};

// The component over the process-wide masquerading manager and the system clock.
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context);
std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps);

// Registers "Masq" after "Routing" and "Connectivity".
base::Error Register(FactoryList& factories);

}  // namespace cv::component::masquerading
