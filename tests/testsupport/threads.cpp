#include "tests/testsupport/threads.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace cv::testsupport {

int ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(
      std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

int ThreadsNamed(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    // A thread that ended since the listing has no name to read.
    if (std::getline(comm, seen) && seen == name) ++count;
  }
  return count;
}

}  // namespace cv::testsupport
