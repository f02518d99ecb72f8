#include "base/errno_text.h"

#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace cv::base {
namespace {

TEST(ErrnoText, LowerCasesTheLibraryText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SystemError("open /x", ENOENT).Message(), "open /x: no such file or directory");
}

}  // namespace
}  // namespace cv::base
