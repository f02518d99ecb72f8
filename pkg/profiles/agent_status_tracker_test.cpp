#include "pkg/profiles/agent_status_tracker.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "logging/test_capture.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/runtime/runshared/records/runtime_events.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::profiles {
namespace {

namespace fs = std::filesystem;

events::Event NewEvent(std::string_view type, std::shared_ptr<const events::Payload> payload) {
  events::Event event;
  event.type = std::string(type);
  event.payload = std::move(payload);
  return event;
}

events::Event AgentInfo(std::shared_ptr<const events::Payload> payload) {
  return NewEvent(kEventAgentInfoUpdated, std::move(payload));
}

runshared::RuntimeInfo Info(std::string status, std::string error = "") {
  runshared::RuntimeInfo info;
  info.status = std::move(status);
  info.error = std::move(error);
  return info;
}

TEST(AgentStatusTrackerTest, ShowsEachAgentInfoOnceAndIgnoresTheRest) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  testsupport::TempDir temp("cv-status-tracker-test");
  ASSERT_FALSE(temp.path().empty());
  const std::string root = temp.path().string();
  const std::string out = root + "/out";
  const std::string done = root + "/done";
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
  // The hook records every call; the last one opens the FIFO, which releases the test.
  const std::string program = root + "/" + std::string(kStatusDisplayProgram);
  std::ofstream(program) << "#!/bin/sh\necho \"$CV_RUNTIME_STATUS|$CV_RUNTIME_STATUS_ERR\" >> "
                         << out << "\n[ \"$CV_RUNTIME_STATUS\" = Last ] && echo x > " << done
                         << "\nexit 0\n";
  ::chmod(program.c_str(), 0755);

  auto bus = events::NewBus();
  auto tracker = std::make_unique<AgentStatusTracker>(bus, "/nonexistent:" + root);
  tracker->SubscribeRuntimeEvents();
  tracker->SubscribeRuntimeEvents();  // a second request does nothing

  bus->PublishAsync(
      NewEvent("runtime.info.changed",
               std::make_shared<runshared::EventRuntimeInfoPayload>("system", Info("Wrong type"))));
  bus->PublishAsync(AgentInfo(
      std::make_shared<runshared::EventRuntimeInfoPayload>("system", Info("Foreign payload"))));
  bus->PublishAsync(AgentInfo(nullptr));
  bus->PublishAsync(AgentInfo(std::make_shared<AgentInfoPayload>(Info("Up"))));
  bus->PublishAsync(AgentInfo(std::make_shared<AgentInfoPayload>(Info("Error", "tunnel failed"))));
  bus->PublishAsync(AgentInfo(std::make_shared<AgentInfoPayload>(Info("Last"))));

  std::string released;
  std::ifstream(done) >> released;  // blocks until the hook of "Last" writes
  tracker.reset();
  std::ifstream in(out);
  std::stringstream calls;
  calls << in.rdbuf();
  EXPECT_EQ(calls.str(), "Up|\nError|tunnel failed\nLast|\n");
  const std::string console = capture.Console();
  EXPECT_NE(console.find("Runtime status: Error, Runtime error: tunnel failed"), std::string::npos);
  EXPECT_EQ(console.find("Runtime status: Foreign payload"), std::string::npos);
}

}  // namespace
}  // namespace cv::profiles
