// The connectivity-target view: the targets this node may reach, grouped by the node each is
// reached through, built afresh on every call from the resolved policy and the node catalog.
// Pure functions; the Runtime's GetConnectivityTargets and SetConnectivityTargets use them on
// the caller's thread.
#pragma once

#include "base/error.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"

namespace cv::runtime {

// "connectivity service is unavailable": the Connectivity or the NodeCatalog slot is empty.
extern const base::Error ErrConnectivityServiceUnavailable;

runshared::ConnectivitySnapshot BuildConnectivitySnapshot(
    const runshared::NodeCatalogSnapshot& catalog,
    const connectivity::ResolvedPolicySnapshot& policy);

}  // namespace cv::runtime
