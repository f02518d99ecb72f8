#include <string>

#include "base/json_fields.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/errors.h"
#include "pkg/api/route_helpers.h"

namespace cv::api {
namespace {

// {"selector", "type"}: empty or absent means "all".
struct DNSCacheClearBody {
  std::string selector;
  std::string type;
};
template <class V>
void Fields(V& v, base::RecordOf<DNSCacheClearBody> auto& r) {
  v.Field("selector", r.selector);
  v.Field("type", r.type);
}
CV_DEFINE_FROM_JSON(DNSCacheClearBody)

using DiagnosticsCall = std::function<void(profiles::ProfilesDiagnosticsAPI&, Request&, Response&)>;

// The handler of a route that needs the diagnostics face: without it, 501 before anything else.
Handler WithDiagnostics(profiles::ProfilesDiagnosticsAPI* views, DiagnosticsCall call) {
  return [views, call = std::move(call)](Request& req, Response& res) {
    if (views == nullptr) {
      WriteAPIError(res, ErrNotSupported);
      return;
    }
    call(*views, req, res);
  };
}

// A read view: the operation with the profile id.
template <class T>
Handler DiagnosticView(profiles::ProfilesDiagnosticsAPI* views,
                       base::Result<T> (profiles::ProfilesDiagnosticsAPI::*get)(
                           const base::Context&, const std::string&)) {
  return WithDiagnostics(
      views, [get](profiles::ProfilesDiagnosticsAPI& diagnostics, Request& req, Response& res) {
        WriteResult(res, (diagnostics.*get)(req.ctx, std::string(req.Var("id"))));
      });
}

// The lenient body of the two DNS actions; false once 400 "bad_request" is written.
template <class T>
bool DecodeDNSActionBody(const Request& req, Response& res, T& body) {
  if (base::Error err = DecodeJSONBody(req.body, {}, body)) {
    WriteError(res, 400, "bad_request", err.Message());
    return false;
  }
  return true;
}

}  // namespace

Handler HandleProfileSecurityPoliciesGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileSecurityPolicies);
}

Handler HandleProfileSecurityRoutesGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileSecurityRoutes);
}

Handler HandleProfileConntrackFlowsGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileConntrackFlows);
}

Handler HandleProfileFirewallRulesGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileFirewallRules);
}

Handler HandleProfileNATRulesGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileNATRules);
}

Handler HandleProfileRoutesGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileRoutes);
}

Handler HandleProfileMasqueradingGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileMasquerading);
}

Handler HandleProfileDNSGet(const RouteDeps& deps) {
  return DiagnosticView(deps.profiles.diagnostics,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileDNS);
}

Handler HandleProfileDNSResolverGet(const RouteDeps& deps) {
  return WithDiagnostics(
      deps.profiles.diagnostics,
      [](profiles::ProfilesDiagnosticsAPI& diagnostics, Request& req, Response& res) {
        WriteResult(res, diagnostics.GetProfileDNSResolver(req.ctx, std::string(req.Var("id")),
                                                           std::string(req.Var("selector"))));
      });
}

Handler HandleProfileDNSTracePost(const RouteDeps& deps) {
  return WithDiagnostics(
      deps.profiles.diagnostics,
      [](profiles::ProfilesDiagnosticsAPI& diagnostics, Request& req, Response& res) {
        runshared::DNSTraceRequest trace;
        if (!DecodeDNSActionBody(req, res, trace)) return;
        WriteResult(res, diagnostics.TraceProfileDNS(req.ctx, std::string(req.Var("id")), trace));
      });
}

Handler HandleProfileDNSCacheClearPost(const RouteDeps& deps) {
  return WithDiagnostics(
      deps.profiles.diagnostics,
      [](profiles::ProfilesDiagnosticsAPI& diagnostics, Request& req, Response& res) {
        DNSCacheClearBody body;
        if (!DecodeDNSActionBody(req, res, body)) return;
        if (body.selector.empty()) body.selector = "all";
        if (body.type.empty()) body.type = "all";
        WriteResult(res, diagnostics.ClearProfileDNSCache(req.ctx, std::string(req.Var("id")),
                                                          body.selector, body.type));
      });
}

}  // namespace cv::api
