// The handlers of the health and system routes: each calls the system API's matching operation
// and wraps its answer in the envelopes.
#pragma once

#include "pkg/api/router.h"
#include "pkg/system/system.h"

namespace cv::api {

// GET "/health".
Handler HandleHealth(system::SystemAPI& system);
// GET "/system/info".
Handler HandleSystemInfoGet(system::SystemAPI& system);
// GET "/system/config".
Handler HandleSystemConfigGet(system::SystemAPI& system);
// PATCH "/system/config": an undecodable body answers 422 "invalid JSON body"; a refused item
// 400 "invalid_argument" with its text, the items before it staying in force.
Handler HandleSystemConfigPatch(system::SystemAPI& system);

}  // namespace cv::api
