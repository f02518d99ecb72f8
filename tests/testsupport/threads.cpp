#include "tests/testsupport/threads.h"

#include <filesystem>
#include <iterator>

namespace cv::testsupport {

int ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(
      std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

}  // namespace cv::testsupport
