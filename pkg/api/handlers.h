// The handlers of the system routes.
#pragma once

#include "pkg/api/router.h"
#include "pkg/system/system.h"

namespace cv::api {

// GET "/health": the system's health in the success envelope.
Handler handleHealth(system::SystemAPI& system);

// Registers the system routes on the API router.
void RegisterSystemRoutes(Router& api, system::SystemAPI& system);

}  // namespace cv::api
