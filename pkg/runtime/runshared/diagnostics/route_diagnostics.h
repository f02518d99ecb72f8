// The routing diagnostics: the routes the route manager applied, each included route with the
// node that owns it, and the routes of this node that the host does not carry because another
// route to the same destination is installed in their place. A pure function of what the
// routing component holds.
#pragma once

#include <string>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platrt/routes.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"

namespace cv::runshared {

// Included and excluded routes in the manager's order; the owner of an included route is the
// node of an operational route of this node to a network through that next hop (the smallest
// id when several give one), else the known node with that address (the smallest id); known
// nodes are the catalog's with the snapshot's peer addresses over them.
RoutesSnapshot BuildRoutesSnapshot(const platrt::RoutesSnapshot& applied,
                                   const NodeCatalogSnapshot& catalog,
                                   const connectivity::ResolvedPolicySnapshot& policy,
                                   const std::string& last_apply_error);

}  // namespace cv::runshared
