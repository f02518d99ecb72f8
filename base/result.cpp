#include "base/result.h"

#include <cstdio>
#include <cstdlib>

namespace cv::base::detail {

void AbortOnFailedValue(const Error& error) {
  std::fprintf(stderr, "value of a failed Result: %s\n", error.Message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace cv::base::detail
