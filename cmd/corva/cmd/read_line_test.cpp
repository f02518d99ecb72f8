#include "cmd/corva/cmd/read_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/io_errors.h"
#include "base/unique_fd.h"

namespace cv::corva {
namespace {

class ReadLineTest : public testing::Test {
 protected:
  ReadLineTest() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = base::UniqueFd(fds[0]);
    write_ = base::UniqueFd(fds[1]);
  }
  void Feed(const std::string& text) {
    ASSERT_EQ(write(write_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  base::UniqueFd read_;
  base::UniqueFd write_;
};

TEST_F(ReadLineTest, OneLineAtATimeAndTheRestStaysUnread) {
  Feed("02\nq\npartial");
  EXPECT_EQ(*ReadLineWithContext(base::Background(), read_.get()), "02\n");
  EXPECT_EQ(*ReadLineWithContext(base::Background(), read_.get()), "q\n");
  write_.Reset();
  // A last line without its line break counts as the end of input.
  EXPECT_TRUE(ReadLineWithContext(base::Background(), read_.get()).error().Is(base::ErrEOF));
}

TEST_F(ReadLineTest, AnEndedContextReturnsAtOnceWhileTheInputIsSilent) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(ReadLineWithContext(ctx, read_.get()).error().Is(base::Canceled));
  // Nothing was consumed: the next reader gets the whole line.
  Feed("1\n");
  EXPECT_EQ(*ReadLineWithContext(base::Background(), read_.get()), "1\n");
}

}  // namespace
}  // namespace cv::corva
