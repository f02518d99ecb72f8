// Many threads log while others change levels and overrides and streams come and go. Meant for
// ThreadSanitizer: the assertions only check that nothing was lost or torn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/config.h"
#include "logging/logger.h"
#include "logging/stream.h"
#include "logging/test_capture.h"

namespace cv::logging {
namespace {

constexpr int kLoggingThreads = 6;
constexpr int kIterations = 300;
const std::vector<std::string> kNames = {"N0", "N1", "N2", "N3"};

TEST(ConcurrencyTest, LoggingWhileLevelsAndStreamsChange) {
  test::LogCapture capture;
  capture.Init();
  std::atomic<bool> stop{false};

  auto [ctx, end] = base::WithCancel(base::Context());
  auto [watched, cancel_watched] = SubscribeWithOptions(ctx, 16, kDebugLevel, {});
  std::atomic<std::uint64_t> seen{0};
  std::thread consumer([&, queue = watched, ctx = ctx] {
    for (base::Result<Record> record = queue->Recv(ctx); record.ok(); record = queue->Recv(ctx)) {
      seen += record->IsDropped() ? record->dropped : 1;
    }
  });

  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string& name = kNames[static_cast<std::size_t>(i) % kNames.size()];
      if (i % 3 == 0) SetLevelOverride(name, i % 2 ? kTraceLevel : kDebugLevel);
      if (i % 3 == 1) ClearLevelOverride(name);
      if (i % 7 == 0) SetLevel(i % 2 ? kDebugLevel : kInfoLevel);
      std::this_thread::yield();
    }
  });

  std::thread subscriber([&] {
    for (int i = 0; !stop; ++i) {
      auto [queue, cancel] = SubscribeWithOptions(
          base::Context(), 4, i % 2 ? std::optional(kTraceLevel) : std::nullopt,
          {{kNames[static_cast<std::size_t>(i) % kNames.size()], kSillyLevel}});
      while (queue->TryRecv()) {
      }
      cancel();
      if (i % 2) cancel();
    }
  });

  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggingThreads; ++t) {
    loggers.emplace_back([t] {
      Logger logger = NewLogger(kNames[static_cast<std::size_t>(t) % kNames.size()]);
      for (int i = 0; i < kIterations; ++i) {
        if (i % 50 == 0) logger = NewInstanceLogger(kNames[static_cast<std::size_t>(i) % 4], "x y");
        logger.Infof("thread {} record {}", t, i);
        logger.Debugf("thread {} detail {}", t, i);
        logger.Silly("noise", i);
        logger.Infow("fields", "i", i);
        (void)logger.CurrLevel();
      }
    });
  }
  for (std::thread& thread : loggers) thread.join();
  stop = true;
  changer.join();
  subscriber.join();
  end();
  consumer.join();
  cancel_watched();

  // Info records pass whatever the levels were; each one is one whole line.
  int info_lines = 0;
  for (const std::string& line : test::LinesWithoutTime(capture.Console())) {
    ASSERT_THAT(line, ::testing::MatchesRegex("(INFO |DEBUG|TRACE|SILLY) \\| N[0-3] .*"));
    if (line.rfind("INFO ", 0) == 0) ++info_lines;
  }
  EXPECT_EQ(info_lines, 2 * kLoggingThreads * kIterations);
  EXPECT_GE(seen.load(), static_cast<std::uint64_t>(2 * kLoggingThreads * kIterations))
      << "the watching stream saw or counted every info and debug record";
}

}  // namespace
}  // namespace cv::logging
