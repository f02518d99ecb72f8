#include <string>

#include "base/json_fields.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/errors.h"
#include "pkg/api/route_helpers.h"

namespace cv::api {
namespace {

// {"selector", "type"}: empty or absent means "all".
struct DnsCacheClearBody {
  std::string selector;
  std::string type;
};
template <class V>
void Fields(V& v, base::RecordOf<DnsCacheClearBody> auto& r) {
  v.Field("selector", r.selector);
  v.Field("type", r.type);
}
CV_DEFINE_FROM_JSON(DnsCacheClearBody)

using DiagnosticsCall = std::function<void(profiles::ProfilesDiagnosticsAPI&, Request&, Response&)>;

// The handler of a route that needs the diagnostics face: without it, 501 before anything else.
Handler withDiagnostics(profiles::ProfilesAPI* manager, DiagnosticsCall call) {
  return [manager, call = std::move(call)](Request& req, Response& res) {
    auto* diagnostics = profilesFace<profiles::ProfilesDiagnosticsAPI>(manager);
    if (diagnostics == nullptr) {
      writeAPIError(res, ErrNotSupported);
      return;
    }
    call(*diagnostics, req, res);
  };
}

// A read view: the operation with the profile id.
template <class T>
Handler diagnosticView(profiles::ProfilesAPI* manager,
                       base::Result<T> (profiles::ProfilesDiagnosticsAPI::*get)(
                           const base::Context&, const std::string&)) {
  return withDiagnostics(
      manager, [get](profiles::ProfilesDiagnosticsAPI& diagnostics, Request& req, Response& res) {
        writeResult(res, (diagnostics.*get)(req.ctx, std::string(req.Var("id"))));
      });
}

// The lenient body of the two DNS actions; false once 400 "bad_request" is written.
template <class T>
bool decodeDnsActionBody(const Request& req, Response& res, T& body) {
  if (base::Error err = decodeJSONBody(req.body, {}, body)) {
    writeError(res, 400, "bad_request", err.Message());
    return false;
  }
  return true;
}

}  // namespace

Handler handleProfileSecurityPoliciesGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles,
                        &profiles::ProfilesDiagnosticsAPI::GetProfileSecurityPolicies);
}

Handler handleProfileSecurityRoutesGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileSecurityRoutes);
}

Handler handleProfileConntrackFlowsGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileConntrackFlows);
}

Handler handleProfileFirewallRulesGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileFirewallRules);
}

Handler handleProfileNATRulesGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileNATRules);
}

Handler handleProfileRoutesGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileRoutes);
}

Handler handleProfileMasqueradingGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileMasquerading);
}

Handler handleProfileDnsGet(const RouteDeps& deps) {
  return diagnosticView(deps.profiles, &profiles::ProfilesDiagnosticsAPI::GetProfileDns);
}

Handler handleProfileDnsResolverGet(const RouteDeps& deps) {
  return withDiagnostics(deps.profiles, [](profiles::ProfilesDiagnosticsAPI& diagnostics,
                                           Request& req, Response& res) {
    writeResult(res, diagnostics.GetProfileDnsResolver(req.ctx, std::string(req.Var("id")),
                                                       std::string(req.Var("selector"))));
  });
}

Handler handleProfileDnsTracePost(const RouteDeps& deps) {
  return withDiagnostics(deps.profiles, [](profiles::ProfilesDiagnosticsAPI& diagnostics,
                                           Request& req, Response& res) {
    runshared::DnsTraceRequest trace;
    if (!decodeDnsActionBody(req, res, trace)) return;
    writeResult(res, diagnostics.TraceProfileDns(req.ctx, std::string(req.Var("id")), trace));
  });
}

Handler handleProfileDnsCacheClearPost(const RouteDeps& deps) {
  return withDiagnostics(deps.profiles, [](profiles::ProfilesDiagnosticsAPI& diagnostics,
                                           Request& req, Response& res) {
    DnsCacheClearBody body;
    if (!decodeDnsActionBody(req, res, body)) return;
    if (body.selector.empty()) body.selector = "all";
    if (body.type.empty()) body.type = "all";
    writeResult(res, diagnostics.ClearProfileDnsCache(req.ctx, std::string(req.Var("id")),
                                                      body.selector, body.type));
  });
}

}  // namespace cv::api
