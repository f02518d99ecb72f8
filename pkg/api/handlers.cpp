#include "pkg/api/handlers.h"

#include <utility>

#include "base/json.h"
#include "pkg/api/body_decode.h"
#include "pkg/api/envelopes.h"

namespace cv::api {
namespace {

// The answer of a system API call: the record, or the error through the error table.
template <class T>
void WriteSystemAnswer(Response& res, const base::Result<T>& answer) {
  if (!answer.ok()) {
    WriteAPIError(res, answer.error());
    return;
  }
  WriteSuccess(res, base::Json(*answer));
}

}  // namespace

Handler HandleHealth(system::SystemAPI& system) {
  return
      [&system](Request& req, Response& res) { WriteSystemAnswer(res, system.GetHealth(req.ctx)); };
}

Handler HandleSystemInfoGet(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    WriteSystemAnswer(res, system.GetSystemInfo(req.ctx));
  };
}

Handler HandleSystemConfigGet(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    WriteSystemAnswer(res, system.GetSystemConfig(req.ctx));
  };
}

Handler HandleSystemConfigPatch(system::SystemAPI& system) {
  return [&system](Request& req, Response& res) {
    sysshared::UpdateSystemConfig update;
    if (DecodeJSONBody(req.body, {}, update)) {
      WriteError(res, 422, "invalid_argument", "invalid JSON body");
      return;
    }
    base::Result<sysshared::SystemConfig> config = system.UpdateSystemConfig(req.ctx, update);
    if (!config.ok()) {
      WriteError(res, 400, "invalid_argument", config.error().Message());
      return;
    }
    WriteSuccess(res, base::Json(*config));
  };
}

}  // namespace cv::api
