// The OS component's link checker in a network namespace of the test's own: the controller on
// its loopback answers; a controller name cannot resolve there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ping/ping_testing.h"
#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/osinfo/component.h"
#include "pkg/runtime/component/testing_util.h"

namespace cv::component::osinfo {
namespace {

class OsLinkLabTest : public testing::ComponentTest {
 protected:
  // Runs body on a thread in its own network namespace with a started component whose
  // controller setting is controller.
  void InOwnNetwork(const std::string& controller,
                    const std::function<void(testing::Driver&, Component&)>& body) {
    std::thread([&] {
      ASSERT_TRUE(ping::testing::EnterOwnNetwork());
      auto context = runshared::NewContext("", "system", "System", controller, 40000, {},
                                           runshared::testing::PathsIn(dir_.path()));
      ASSERT_TRUE(context.ok()) << context.error().Message();
      std::shared_ptr<Component> component = NewComponent(*context);
      testing::Driver driver(component);
      ASSERT_FALSE(component->SetupAsync());
      ASSERT_FALSE(component->StartAsync());
      body(driver, *component);
      component->StopAsync();
    }).join();
  }
};

TEST_F(OsLinkLabTest, LatencyOfTheControllerHostPart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  InOwnNetwork("127.0.0.1:443", [](testing::Driver& driver, Component&) {
    float latency = 0;
    // The first request goes out at once; its reply comes from the loopback.
    for (int i = 0; i < 1000 && latency == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      latency = driver.Status().os->net_uplink_latency;
    }
    EXPECT_GT(latency, 0);
    EXPECT_LT(latency, 1000);
  });
}

TEST_F(OsLinkLabTest, UnresolvableControllerStaysDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::vector<std::string> lines;
  InOwnNetwork("ctrl.example", [&](testing::Driver& driver, Component&) {
    auto failed = [&] {
      for (const std::string& line : lines) {
        if (line.find("Failed to start link check") != std::string::npos) return true;
      }
      return false;
    };
    for (int i = 0; i < 3000 && !failed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (std::string& line : lines_.Matching("OS |")) lines.push_back(std::move(line));
    }
    EXPECT_EQ(driver.Status().os->net_uplink_latency, 0);
  });
  for (std::string& line : lines_.Matching("OS |")) lines.push_back(std::move(line));
  std::vector<std::string> link_lines;
  for (const std::string& line : lines) {
    if (line.find("ink check") != std::string::npos) link_lines.push_back(line);
  }
  ASSERT_EQ(link_lines.size(), 4u) << ::testing::PrintToString(link_lines);
  EXPECT_EQ(link_lines[0], "OS | DEBUG | Starting link check");
  EXPECT_THAT(link_lines[1], ::testing::StartsWith(
                                 "OS | ERROR | Cannot create link checker: lookup ctrl.example: "));
  EXPECT_THAT(link_lines[2], ::testing::StartsWith(
                                 "OS | ERROR | Failed to start link check: lookup ctrl.example: "));
  EXPECT_EQ(link_lines[3], "OS | DEBUG | Link check stopped");
}

}  // namespace
}  // namespace cv::component::osinfo
