#include "pkg/msg/validation.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace cv::msg::internal {

base::Error CheckRequired(std::string_view record, std::initializer_list<Required> fields) {
  std::vector<std::string> failures;
  for (const Required& required : fields) {
    if (required.present) continue;
    failures.push_back(
        fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag",
                    record, required.field, required.field));
  }
  if (failures.empty()) return {};
  return base::Error::New(fmt::format("{}", fmt::join(failures, "\n")));
}

}  // namespace cv::msg::internal
