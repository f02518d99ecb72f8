// The name of the JSON type without nlohmann's templates, for headers that only declare functions
// taking or returning base::Json. Code that builds, reads or converts JSON includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace cv::base {

using Json = nlohmann::ordered_json;

}  // namespace cv::base
