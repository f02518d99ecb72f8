// Builders of the security diagnostics: the policies of the accepted manifest (the security
// component answers GetSecurityPolicies with it) and the routes of a resolved policy snapshot
// with the names of their entities (the runtime's security routes query). Pure functions.
#pragma once

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::security {
class Manifest;
}  // namespace cv::security

namespace cv::runshared {

// Every policy in manifest order, active or not; "policies" null for no manifest.
SecurityPoliciesSnapshot BuildSecurityPoliciesSnapshot(const security::Manifest* manifest);

// Every route of the snapshot, sorted by direction (outbound, inbound, local, any other), then
// id. Names come from security (none when it is null or an id is blank).
SecurityRoutesSnapshot BuildSecurityRoutesSnapshot(
    const connectivity::ResolvedPolicySnapshot& snapshot,
    const SecurityDiagnosticsService* security);

}  // namespace cv::runshared
