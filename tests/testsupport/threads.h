// The threads of this process, for tests that show a count of objects does not grow threads.
#pragma once

#include <string_view>

namespace cv::testsupport {

// The entries of /proc/self/task: every thread of the process, the caller's included.
int ThreadCount();
// The threads of the process whose name (/proc/self/task/TID/comm) is name.
int ThreadsNamed(std::string_view name);

}  // namespace cv::testsupport
