// `corva security`: the manifest's policies and the compiled policy routes of the current corva,
// and the route cell texts that the routes and reachability views share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/spans.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::corva {

Command SecurityCommand();

base::Error PrintSecurityPoliciesTo(const Writer& out,
                                    const std::vector<runshared::SecurityPolicy>& policies);
base::Error PrintSecurityRoutesTo(const Writer& out,
                                  const std::vector<runshared::SecurityRoute>& routes);

Span ColorizeSecurityPolicyStatus(std::string_view status);
std::string PolicyFlags(const runshared::SecurityPolicy& policy);
std::string FormatOptionalTime(const std::optional<base::Time>& time);
// "status", or the word derived from availability, activation and class.
std::string EffectiveRouteStatus(const runshared::SecurityRoute& route);
// "selectable" for that class, "permanent" for any other.
std::string RouteConnectivityClass(std::string_view connectivity_class);
Span ColorizeEffectiveRouteStatus(std::string_view status);
std::string FormatSecurityRouteSubject(std::string_view reference, std::string_view name);
std::string FormatSecurityRouteSource(const runshared::SecurityRoute& route);
std::string FormatSecurityRouteDestination(const runshared::SecurityRoute& route);
std::string FormatSecurityRouteTarget(const runshared::SecurityRoute& route);
std::string FormatSecurityRoutePolicyRefs(
    const std::vector<runshared::SecurityRoutePolicyRef>& refs);
// The trimmed name, or the trimmed id when the name is blank.
std::string SecurityRouteDisplayName(std::string_view name, std::string_view id);

}  // namespace cv::corva
