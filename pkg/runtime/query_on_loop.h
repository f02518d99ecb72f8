// Runtime::QueryOnLoop, for the files of the runtime's API.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "pkg/runtime/runtime.h"

namespace cv::runtime {

template <class T>
base::Result<T> Runtime::QueryOnLoop(const base::Context& ctx,
                                     std::function<base::Result<T>()> fill) {
  // Shared with the work item: one the loop takes after the caller gave up still has its target.
  auto result = std::make_shared<base::Result<T>>(T{});
  CV_RETURN_IF_ERROR(api_req_queue_.ScheduleWithContext(
      ctx, [result, fill = std::move(fill)] { *result = fill(); }));
  return std::move(*result);
}

}  // namespace cv::runtime
