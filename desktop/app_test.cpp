#include "desktop/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/manual_clock.h"
#include "desktop/internal/tray/fake_agent_testing.h"

namespace cv::desktop {
namespace {

using std::chrono::seconds;

TEST(StartupLifecycle, RetriesTransportFailuresAndLogsEachTextOnce) {
  auto clock = std::make_shared<base::ManualClock>();
  auto agent = std::make_shared<tray::testing::FakeAgent>();
  int attempts = 0;
  agent::ClientProvider provider(
      agent::kRetryInterval,
      [&]() -> base::Result<std::shared_ptr<agent::AgentClient>> {
        if (++attempts <= 2) {
          return base::Error::New("cannot connect; is 'corvad' running and reachable at x?");
        }
        return std::shared_ptr<agent::AgentClient>(agent);
      },
      clock);
  std::vector<std::string> logs;
  int runs = 0;
  std::jthread loop([&] {
    RunUserStartupLifecycleLoop(
        base::Background(), &provider,
        [&](const base::Context&, agent::AgentClient&) {
          return ++runs == 1 ? base::Error::New("read: connection reset by peer") : base::Error();
        },
        agent::IsTransportLikeError, [&](const std::string& line) { logs.push_back(line); });
  });
  // Two failed creations, a transport failure of the call, then success.
  for (int wait = 0; wait < 3; ++wait) {
    clock->WaitForTimers(1);
    clock->Advance(seconds(3));
  }
  loop.join();
  EXPECT_EQ(attempts, 4);  // the call's failure invalidated the client
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "startup lifecycle client failed: cannot connect; is 'corvad' running and "
                      "reachable at x?",
                      "run user startup lifecycle failed: read: connection reset by peer"}));
}

TEST(StartupLifecycle, AnAnswerOfTheAgentIsNotRetried) {
  auto clock = std::make_shared<base::ManualClock>();
  auto agent = std::make_shared<tray::testing::FakeAgent>();
  agent::ClientProvider provider(
      agent::kRetryInterval,
      [&]() -> base::Result<std::shared_ptr<agent::AgentClient>> {
        return std::shared_ptr<agent::AgentClient>(agent);
      },
      clock);
  std::vector<std::string> logs;
  int runs = 0;
  RunUserStartupLifecycleLoop(
      base::Background(), &provider,
      [&](const base::Context&, agent::AgentClient&) {
        ++runs;
        return base::Error::New("forbidden: not allowed");
      },
      agent::IsTransportLikeError, [&](const std::string& line) { logs.push_back(line); });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(logs,
            std::vector<std::string>{"run user startup lifecycle failed: forbidden: not allowed"});
}

}  // namespace
}  // namespace cv::desktop
