#include "pkg/api/handlers.h"

#include <utility>

#include "base/json.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/envelopes.h"

namespace cv::api {
namespace {

// The answer of a system API call: the record, or the error through the error table.
template <class T>
void writeSystemAnswer(Response& res, const base::Result<T>& answer) {
  if (!answer.ok()) {
    writeAPIError(res, answer.error());
    return;
  }
  writeSuccess(res, base::Json(*answer));
}

}  // namespace

Handler handleHealth(system::SystemAPI& system) {
  return
      [&system](Request& req, Response& res) { writeSystemAnswer(res, system.GetHealth(req.ctx)); };
}

Handler handleSystemInfoGet(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    writeSystemAnswer(res, system.GetSystemInfo(req.ctx));
  };
}

Handler handleSystemConfigGet(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    writeSystemAnswer(res, system.GetSystemConfig(req.ctx));
  };
}

Handler handleSystemConfigPatch(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    sysshared::UpdateSystemConfig update;
    if (decodeJSONBody(req.body, {}, update)) {
      writeError(res, 422, "invalid_argument", "invalid JSON body");
      return;
    }
    base::Result<sysshared::SystemConfig> config = system.UpdateSystemConfig(req.ctx, update);
    if (!config.ok()) {
      writeError(res, 400, "invalid_argument", config.error().Message());
      return;
    }
    writeSuccess(res, base::Json(*config));
  };
}

}  // namespace cv::api
