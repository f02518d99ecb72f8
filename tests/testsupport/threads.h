// The threads of this process, for tests that show a count of objects does not grow threads.
#pragma once

namespace cv::testsupport {

// The entries of /proc/self/task: every thread of the process, the caller's included.
int ThreadCount();

}  // namespace cv::testsupport
