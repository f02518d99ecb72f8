#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/runtime/query_on_loop.h"
#include "pkg/runtime/runshared/diagnostics/dns_trace.h"
#include "pkg/runtime/runshared/diagnostics/nat_diagnostics.h"
#include "pkg/runtime/runshared/diagnostics/security_diagnostics.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runtime.h"

namespace cv::runtime {

// The slot is a member of the Context, which outlives the loop; call keeps copies of its
// arguments, since a caller whose context ends leaves an item the loop may still run.
template <class T, class S>
base::Result<T> Runtime::DiagnosticsOnLoop(const base::Context& ctx, const runshared::Slot<S>& slot,
                                           std::function<base::Result<T>(S&)> call) {
  return QueryOnLoop<T>(ctx, [&slot, call = std::move(call)]() -> base::Result<T> {
    std::shared_ptr<S> service = slot.Get();
    if (!service) return runshared::ErrDiagnosticsUnavailable;
    return call(*service);
  });
}

base::Result<runshared::ConntrackFlowsSnapshot> Runtime::GetConntrackFlows(
    const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::ConntrackFlowsSnapshot,
                           runshared::ConntrackDiagnosticsService>(
      ctx, context_->diagnostics.conntrack, [this](runshared::ConntrackDiagnosticsService& s) {
        return s.GetConntrackFlows(clock_->Now());
      });
}

base::Result<runshared::FirewallRulesSnapshot> Runtime::GetFirewallRules(const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::FirewallRulesSnapshot, runshared::FirewallDiagnosticsService>(
      ctx, context_->diagnostics.firewall,
      [](runshared::FirewallDiagnosticsService& s) { return s.GetFirewallRules(); });
}

base::Result<runshared::NATRulesSnapshot> Runtime::GetNATRules(const base::Context& ctx) {
  return QueryOnLoop<runshared::NATRulesSnapshot>(ctx, [this] {
    const std::shared_ptr<runshared::OutboundNATDiagnosticsService> outbound =
        context_->diagnostics.outbound_nat.Get();
    const std::shared_ptr<runshared::InboundNATDiagnosticsService> inbound =
        context_->diagnostics.inbound_nat.Get();
    return runshared::QueryNATRules(context_->system_cfg.disable_nat, outbound.get(),
                                    inbound.get());
  });
}

base::Result<runshared::RoutesSnapshot> Runtime::GetRoutes(const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::RoutesSnapshot, runshared::RouteDiagnosticsService>(
      ctx, context_->diagnostics.routes,
      [](runshared::RouteDiagnosticsService& s) { return s.GetRoutes(); });
}

base::Result<runshared::MasqueradingSnapshot> Runtime::GetMasquerading(const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::MasqueradingSnapshot,
                           runshared::MasqueradingDiagnosticsService>(
      ctx, context_->diagnostics.masquerading,
      [](runshared::MasqueradingDiagnosticsService& s) { return s.GetMasquerading(); });
}

base::Result<runshared::DNSSnapshot> Runtime::GetDNS(const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::DNSSnapshot, runshared::DNSDiagnosticsService>(
      ctx, context_->diagnostics.dns,
      [](runshared::DNSDiagnosticsService& s) { return s.GetDNSSnapshot(); });
}

base::Result<runshared::DNSSourceResolverSnapshot> Runtime::GetDNSResolver(
    const base::Context& ctx, const std::string& selector) {
  return DiagnosticsOnLoop<runshared::DNSSourceResolverSnapshot, runshared::DNSDiagnosticsService>(
      ctx, context_->diagnostics.dns, [selector](runshared::DNSDiagnosticsService& s) {
        return s.GetDNSResolverSnapshot(selector);
      });
}

base::Result<runshared::DNSCacheClearResult> Runtime::ClearDNS(const base::Context& ctx,
                                                               const std::string& selector,
                                                               const std::string& target) {
  return DiagnosticsOnLoop<runshared::DNSCacheClearResult, runshared::DNSDiagnosticsService>(
      ctx, context_->diagnostics.dns, [selector, target](runshared::DNSDiagnosticsService& s) {
        return s.ClearDNSCache(selector, target);
      });
}

base::Result<runshared::DNSTraceResult> Runtime::TraceDNS(
    const base::Context& ctx, const runshared::DNSTraceRequest& request) {
  // Only the lookup holds the loop: a trace waits for answers.
  base::Result<std::shared_ptr<runshared::DNSDiagnosticsService>> dns =
      QueryOnLoop<std::shared_ptr<runshared::DNSDiagnosticsService>>(
          ctx, [this]() -> base::Result<std::shared_ptr<runshared::DNSDiagnosticsService>> {
            std::shared_ptr<runshared::DNSDiagnosticsService> service =
                context_->diagnostics.dns.Get();
            if (!service) return runshared::ErrDiagnosticsUnavailable;
            return service;
          });
  if (!dns.ok()) return dns.error();
  return (*dns)->TraceDNS(ctx, request);
}

// The main Security slot: the diagnostics group has none of its own for this view.
base::Result<runshared::SecurityPoliciesSnapshot> Runtime::GetSecurityPolicies(
    const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::SecurityPoliciesSnapshot, runshared::SecurityService>(
      ctx, context_->security,
      [](runshared::SecurityService& s) { return s.GetSecurityPolicies(); });
}

base::Result<runshared::SecurityRoutesSnapshot> Runtime::GetSecurityRoutes(
    const base::Context& ctx) {
  return DiagnosticsOnLoop<runshared::SecurityRoutesSnapshot, runshared::ConnectivityService>(
      ctx, context_->connectivity,
      [this](runshared::ConnectivityService& s) -> base::Result<runshared::SecurityRoutesSnapshot> {
        // Without the security service the routes carry no names.
        const std::shared_ptr<runshared::SecurityService> security = context_->security.Get();
        return runshared::BuildSecurityRoutesSnapshot(s.GetResolvedPolicySnapshot(),
                                                      security.get());
      });
}

}  // namespace cv::runtime
