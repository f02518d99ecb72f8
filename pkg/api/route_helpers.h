// Small pieces that the route handlers share.
#pragma once

#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "pkg/api/envelopes.h"
#include "pkg/api/routes.h"

namespace cv::api {

// 200 with the record in the success envelope, or the error through the error table.
template <class T>
void WriteResult(Response& res, const base::Result<T>& result) {
  if (!result.ok()) {
    WriteAPIError(res, result.error());
    return;
  }
  WriteSuccess(res, base::Json(*result));
}

}  // namespace cv::api
