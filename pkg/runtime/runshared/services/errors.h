// The fixed failure values of the runtime's services. Producers return them bare or wrapped
// with context; callers (the runtime, the profiles manager, the web proxy, the local API)
// recognise them with base::Is, never by their text.
#pragma once

#include "base/error.h"

namespace cv::runshared {

extern const base::Error
    ErrConnectivityTargetGroupNotFound;  // "connectivity target group not found"
extern const base::Error
    ErrInvalidConnectivityTargetSelection;  // "invalid connectivity target selection"
extern const base::Error ErrConnectivityCommandUnavailable;  // "connectivity command unavailable"
extern const base::Error ErrConnectionTrackingDisabled;      // "connection tracking disabled"
extern const base::Error ErrInvalidDNSTraceRequest;          // "invalid DNS trace request"
extern const base::Error ErrDNSResolverNotFound;             // "DNS resolver not found"
extern const base::Error ErrDiagnosticsUnavailable;          // "diagnostics unavailable"
extern const base::Error ErrFirewallDisabled;                // "firewall disabled"
extern const base::Error ErrNATDisabled;                     // "NAT disabled"
extern const base::Error ErrNetworkNotFound;                 // "network not found"
extern const base::Error ErrNetworkAlreadyAttached;          // "network already attached"
extern const base::Error ErrNodeCatalogEntryNotFound;        // "node catalog entry not found"
extern const base::Error ErrNodeLifecycleEntryNotFound;      // "node lifecycle entry not found"
extern const base::Error
    ErrNodeLifecycleServiceUnavailable;                  // "node lifecycle service unavailable"
extern const base::Error ErrSecurityServiceUnavailable;  // "security service unavailable"
extern const base::Error ErrInvalidSecurityCredentials;  // "invalid security credentials"

}  // namespace cv::runshared
