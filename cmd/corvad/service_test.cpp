// The service hooks with an injected daemon: exit status and records of each way the daemon
// ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "cmd/corvad/service.h"

namespace cv::corvad {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The records the logger wrote into a temporary file.
class LogFile {
 public:
  LogFile() : file_(std::tmpfile()), logger_(fileno(file_)) {}
  ~LogFile() { std::fclose(file_); }
  const ServiceLogger* logger() const { return &logger_; }
  std::string Text() const {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fileno(file_), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

 private:
  std::FILE* file_;
  ServiceLogger logger_;
};

enum class Daemon {
  kStopsWhenCancelled,
  kIgnoresCancellation,  // until the test releases it
  kFailsAtStart,
};

TEST(ProgramTest, ExitStatusAndRecordsOfEachEnd) {
  struct Case {
    std::string name;
    Daemon daemon;
    int want_status;
    std::string want_error;  // the error record, or empty for none
  };
  const Case cases[] = {
      {"stops in time", Daemon::kStopsWhenCancelled, 0, ""},
      {"cut short at the deadline", Daemon::kIgnoresCancellation, 1,
       "<3>daemon did not stop within 200ms\n"},
      {"ends on its own with an error", Daemon::kFailsAtStart, 1, "<3>daemon error: boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> exited;
    DaemonFunc daemon = [&c, released](const base::Context& ctx) -> base::Error {
      switch (c.daemon) {
        case Daemon::kStopsWhenCancelled:
          ctx.Wait();
          return {};
        case Daemon::kIgnoresCancellation:
          released.wait();
          return {};
        case Daemon::kFailsAtStart:
          return base::Error::New("boom");
      }
      return {};
    };
    {
      program service(daemon, log.logger(), std::chrono::milliseconds(200),
                      [&exited] { exited.set_value(); });
      EXPECT_FALSE(service.Start());
      if (c.daemon == Daemon::kFailsAtStart) exited.get_future().wait();
      EXPECT_FALSE(service.Stop());
      EXPECT_EQ(service.ExitCode(), c.want_status);
      service.JoinIfEnded();  // joins an ended daemon; one still stopping would hang here
      release.set_value();  // the destructor joins a daemon still running
    }
    const std::string text = log.Text();
    EXPECT_THAT(text, ::testing::StartsWith("<6>Starting service\n"));
    EXPECT_THAT(text, HasSubstr("<6>Stopping service\n"));
    if (c.want_error.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("<3>")));
    } else {
      EXPECT_THAT(text, HasSubstr(c.want_error));
    }
  }
}

TEST(ProgramTest, WithoutLoggerTheDaemonErrorGoesToStandardOutput) {
  std::promise<void> exited;
  program service([](const base::Context&) { return base::Error::New("boom"); }, nullptr,
                  kStopDeadline, [&exited] { exited.set_value(); });
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(service.Start());
  exited.get_future().wait();
  EXPECT_FALSE(service.Stop());  // returns at once: the daemon has ended
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Daemon error: boom\n");
  EXPECT_EQ(service.ExitCode(), 1);
}

}  // namespace
}  // namespace cv::corvad
