#include "pkg/api/handlers.h"

#include "base/json.h"
#include "pkg/api/envelopes.h"

namespace cv::api {

Handler handleHealth(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    base::Result<sysshared::Health> health = system.GetHealth(req.ctx);
    if (!health.ok()) {
      writeAPIError(res, health.error());
      return;
    }
    writeSuccess(res, base::Json(*health));
  };
}

void RegisterSystemRoutes(Router& api, system::SystemAPI& system) {
  api.Handle("GET", "/health", handleHealth(system), RouteKind::kHealth);
}

}  // namespace cv::api
