// The persisted state of a component that keeps none: a record without keys, "{}" on disk.
#pragma once

#include "base/json.h"

namespace cv::component {

struct EmptyState {};
inline void to_json(base::Json& j, const EmptyState&) { j = base::Json::object(); }
inline void from_json(const base::Json&, EmptyState&) {}

}  // namespace cv::component
