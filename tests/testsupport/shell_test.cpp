#include "tests/testsupport/shell.h"

#include <gtest/gtest.h>

namespace cv::testsupport {
namespace {

TEST(RunShellTest, CapturesStandardOutputAndExitCode) {
  const ShellResult result = RunShell("echo out; echo err >&2; exit 3");
  EXPECT_EQ(result.output, "out\n");
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(RunShell("kill -9 $$").exit_code, -1) << "ended by a signal";
}

TEST(ShellQuoteTest, TheShellSeesTheTextAsOneWord) {
  for (const std::string text : {"plain", "", "it's", "$HOME `id` \"x\" \\ *", "a\nb"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RunShell("printf %s " + ShellQuote(text)).output, text);
  }
}

}  // namespace
}  // namespace cv::testsupport
