#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {

const base::Error ErrConnectivityTargetGroupNotFound =
    base::Error::New("connectivity target group not found");
const base::Error ErrInvalidConnectivityTargetSelection =
    base::Error::New("invalid connectivity target selection");
const base::Error ErrConnectivityCommandUnavailable =
    base::Error::New("connectivity command unavailable");
const base::Error ErrConnectionTrackingDisabled = base::Error::New("connection tracking disabled");
const base::Error ErrInvalidDNSTraceRequest = base::Error::New("invalid DNS trace request");
const base::Error ErrDNSResolverNotFound = base::Error::New("DNS resolver not found");
const base::Error ErrDiagnosticsUnavailable = base::Error::New("diagnostics unavailable");
const base::Error ErrFirewallDisabled = base::Error::New("firewall disabled");
const base::Error ErrNATDisabled = base::Error::New("NAT disabled");
const base::Error ErrNetworkNotFound = base::Error::New("network not found");
const base::Error ErrNetworkAlreadyAttached = base::Error::New("network already attached");
const base::Error ErrNodeCatalogEntryNotFound = base::Error::New("node catalog entry not found");
const base::Error ErrNodeLifecycleEntryNotFound =
    base::Error::New("node lifecycle entry not found");
const base::Error ErrNodeLifecycleServiceUnavailable =
    base::Error::New("node lifecycle service unavailable");
const base::Error ErrSecurityServiceUnavailable = base::Error::New("security service unavailable");
const base::Error ErrInvalidSecurityCredentials = base::Error::New("invalid security credentials");

}  // namespace cv::runshared
