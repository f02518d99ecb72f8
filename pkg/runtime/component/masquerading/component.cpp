#include "pkg/runtime/component/masquerading/component.h"

#include <fmt/format.h>

#include <utility>

#include "base/context.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "logging/level.h"
#include "pkg/platform/platform.h"
#include "pkg/runtime/runshared/diagnostics/masquerading_diagnostics.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::masquerading {
namespace {

using platmasq::Rule;
using runshared::TunnelSnapshot;

bool MasqTunnelUsable(const TunnelSnapshot& tunnel) {
  return tunnel.state == runshared::kTunnelStateUp && !tunnel.interface_name.empty() &&
         tunnel.address.IsValid();
}

std::string PrefixText(const base::Prefix& prefix) {
  return prefix.IsValid() ? prefix.String() : "invalid Prefix";
}

}  // namespace

Component::Component(std::shared_ptr<runshared::Context> context, Dependencies deps)
    : ReconcilingComponent(std::move(context), "Masq", "masquerading", std::move(deps.clock)),
      masquerading_(std::move(deps.masquerading)) {}

base::Error Component::Setup() {
  std::shared_ptr<Component> self = shared_from_this();
  context().diagnostics.masquerading.Fill(self);
  context().diagnostics.inbound_nat.Fill(self);
  return {};
}

void Component::Cleanup() {
  if (std::shared_ptr<Component> self = weak_from_this().lock()) {
    context().diagnostics.masquerading.ClearIfMine(self);
    context().diagnostics.inbound_nat.ClearIfMine(self);
  }
}

base::Error Component::Start() { return StartFollowing(weak_from_this()); }

void Component::Stop() {
  StopFollowing();
  ResetPlatformMasqueradingWithRetry("stopping masquerading component");
  base::MutexLock lock(snapshot_mu_);
  desired_rules_.clear();
  MarkClearedLocked();
  MarkChangedLocked();
  platform_state_initialized_ = false;
}

bool Component::NATDisabled() const { return context().system_cfg.disable_nat; }

std::vector<Rule> Component::DesiredRules(const connectivity::ResolvedPolicySnapshot& snapshot) {
  runshared::DerivedMasqueradingRules derived =
      runshared::DeriveMasqueradingRules(snapshot, !NATDisabled());
  for (const std::string& warning : derived.warnings) log().Warnf("{}", warning);
  if (!derived.error.empty()) log().Warnf("{}", derived.error);
  return std::move(derived.rules);
}

base::Error Component::Reconcile(const connectivity::ResolvedPolicySnapshot& snapshot) {
  log().Logf(logging::kTraceLevel, "Reconciling retained connectivity and tunnel state");
  const std::vector<Rule> desired = DesiredRules(snapshot);
  constexpr std::string_view kTitle = "Desired masquerading rules";
  if (desired.empty()) {
    log().Logf(logging::kTraceLevel, "{}: <empty>", kTitle);
  } else {
    log().Logf(logging::kTraceLevel, "{}:", kTitle);
    for (const Rule& rule : desired) log().Logf(logging::kTraceLevel, "  {}", rule.String());
  }
  const TunnelSnapshot tunnel = CurrentTunnel();
  base::Error err = ReconcilePlatformMasquerading(desired, tunnel);
  if (!err) return {};
  {
    base::MutexLock lock(snapshot_mu_);
    last_apply_error_ = err.Message();
    last_updated_at_ = clock().Now();
  }
  log().Errorf(
      "Masquerading reconciliation failed: tunnel_state={} generation={} interface={} address={} "
      "desired_rules={} applied_rules={} nat_disabled={} error={}; retrying in {}",
      tunnel.state, tunnel.generation, base::Quote(tunnel.interface_name),
      PrefixText(tunnel.address), desired.size(), AppliedCount(), NATDisabled(), err,
      base::FormatDuration(kRetryDelay));
  return err;
}

std::size_t Component::AppliedCount() const {
  return masquerading_ ? masquerading_->AppliedRules().size() : 0;
}

void Component::MarkChangedLocked() {
  last_apply_error_.clear();
  last_updated_at_ = clock().Now();
}

void Component::MarkClearedLocked() {
  platform_tunnel_active_ = false;
  platform_state_initialized_ = true;
  platform_state_dirty_ = false;
  active_tunnel_generation_ = 0;
  applied_rules_.clear();
}

base::Error Component::ReconcilePlatformMasquerading(const std::vector<Rule>& desired,
                                                     const TunnelSnapshot& tunnel) {
  base::MutexLock lock(snapshot_mu_);
  desired_rules_ = desired;
  if (!masquerading_) {
    applied_rules_.clear();
    MarkChangedLocked();
    return {};
  }
  if (!MasqTunnelUsable(tunnel)) return ReconcileWithoutTunnelLocked(tunnel);
  if (!platform_tunnel_active_ || active_tunnel_generation_ != tunnel.generation) {
    return ActivateLocked(tunnel);
  }
  if (desired_rules_ == applied_rules_) return {};
  return UpdateLocked(tunnel);
}

base::Error Component::UpdateLocked(const TunnelSnapshot& tunnel) {
  if (base::Error err = masquerading_->SetRules(base::Background(), desired_rules_)) {
    platform_state_dirty_ = true;
    return base::Wrap(err, "update rules on active tunnel");
  }
  platform_state_dirty_ = false;
  applied_rules_ = desired_rules_;
  MarkChangedLocked();
  LogReconcileSuccess("Updated", tunnel);
  return {};
}

base::Error Component::ReconcileWithoutTunnelLocked(const TunnelSnapshot& tunnel) {
  if (!platform_state_initialized_ || platform_tunnel_active_ || platform_state_dirty_) {
    const std::size_t applied = masquerading_->AppliedRules().size();
    if (base::Error err = masquerading_->ClearActiveTunnel(base::Background())) {
      platform_state_dirty_ = true;
      return base::Wrap(err, "clear masquerading manager for non-operational tunnel");
    }
    if (applied != 0) {
      log().Debugf("Cleared platform masquerading: tunnel_state={} generation={} applied_rules={}",
                   tunnel.state, tunnel.generation, applied);
    }
  }
  MarkClearedLocked();
  MarkChangedLocked();
  if (!desired_rules_.empty()) {
    log().Debugf(
        "Deferring {} masquerading rule(s): tunnel_state={} generation={} interface={} "
        "address={}",
        desired_rules_.size(), tunnel.state, tunnel.generation, base::Quote(tunnel.interface_name),
        PrefixText(tunnel.address));
  }
  return {};
}

base::Error Component::ActivateLocked(const TunnelSnapshot& tunnel) {
  log().Debugf(
      "Activating platform masquerading: generation={} interface={} address={} desired_rules={} "
      "nat_disabled={}",
      tunnel.generation, base::Quote(tunnel.interface_name), PrefixText(tunnel.address),
      desired_rules_.size(), NATDisabled());
  if (base::Error err = masquerading_->ClearActiveTunnel(base::Background())) {
    platform_state_dirty_ = true;
    return base::Wrap(err, "clear stale masquerading manager state before activation");
  }
  MarkClearedLocked();
  if (base::Error err = masquerading_->SetRules(base::Background(), desired_rules_)) {
    return base::Wrap(err, "stage masquerading rules before activation");
  }
  platform_state_dirty_ = true;
  if (base::Error err = masquerading_->SetActiveTunnel(base::Background(), tunnel.interface_name,
                                                       tunnel.address)) {
    return base::Wrap(err, "activate masquerading manager");
  }
  platform_tunnel_active_ = true;
  platform_state_dirty_ = false;
  active_tunnel_generation_ = tunnel.generation;
  applied_rules_ = desired_rules_;
  MarkChangedLocked();
  LogReconcileSuccess("Activated", tunnel);
  return {};
}

void Component::LogReconcileSuccess(std::string_view verb, const TunnelSnapshot& tunnel) {
  log().Debugf(
      "{} platform masquerading: generation={} interface={} desired_rules={} applied_rules={} "
      "nat_disabled={}",
      verb, tunnel.generation, base::Quote(tunnel.interface_name), desired_rules_.size(),
      AppliedCount(), NATDisabled());
}

void Component::ResetPlatformMasqueradingWithRetry(std::string_view reason) {
  if (!masquerading_) return;
  base::Error err;
  for (int attempt = 1; attempt <= kResetAttempts; ++attempt) {
    err = masquerading_->Reset(base::Background());
    if (!err) {
      if (attempt > 1) {
        log().Debugf("Reset platform masquerading after {} attempt(s) ({})", attempt, reason);
      }
      return;
    }
    if (attempt < kResetAttempts) {
      log().Warnf("Failed to reset platform masquerading ({}, attempt {}/{}): {}; retrying in {}",
                  reason, attempt, kResetAttempts, err, base::FormatDuration(kResetRetryDelay));
      base::SleepOn(clock(), base::Background(), kResetRetryDelay);
    }
  }
  log().Errorf("Failed to reset platform masquerading ({}) after {} attempt(s): {}", reason,
               kResetAttempts, err);
}

base::Result<runshared::MasqueradingSnapshot> Component::GetMasquerading() {
  base::ReaderLock lock(snapshot_mu_);
  return runshared::BuildMasqueradingSnapshot(masquerading_ != nullptr, applied_rules_,
                                              last_apply_error_, last_updated_at_);
}

base::Result<std::vector<runshared::InboundNATRule>> Component::GetInboundNATRules() {
  if (NATDisabled()) return runshared::ErrNATDisabled;
  if (!masquerading_) return runshared::ErrDiagnosticsUnavailable;
  std::vector<runshared::InboundNATRule> out;
  for (const platmasq::AppliedRuleSnapshot& rule : masquerading_->AppliedRules()) {
    if (rule.nat_side != platmasq::kNATSideDestination) continue;
    out.push_back({PrefixText(rule.source), PrefixText(rule.destination), rule.interface_name});
  }
  return out;
}

std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps) {
  return MakeComponent<Component>(std::move(context), std::move(deps));
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return NewComponentWith(std::move(context), {platform::MasqueradingManager(), nullptr});
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("Masq", {"Routing", "Connectivity"},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::masquerading
