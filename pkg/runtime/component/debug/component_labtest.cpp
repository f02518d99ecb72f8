// The debug switch with the real nft, in a network namespace of the test's own: while it is on,
// UDP to the overlay port is dropped on input and the next port still gets through.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "pkg/ping/ping_testing.h"
#include "pkg/runtime/component/debug/component.h"
#include "pkg/runtime/component/driver_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/utils/spawn/look_path.h"
#include "pkg/utils/spawn/run.h"

namespace cv::component::debug {
namespace {

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

base::UniqueFd UdpOn(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port != 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

void SendTo(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 1);
}

// Sends one datagram to the overlay port, then one to the next port, and waits for the second:
// both pass the same loopback queue in order, so the first has arrived by then unless dropped.
bool OverlayPortAnswers(int overlay, int next) {
  base::UniqueFd sender = UdpOn(0);
  SendTo(sender.get(), 51820);
  SendTo(sender.get(), 51821);
  pollfd p{.fd = next, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the next port is not answered";
  char byte;
  EXPECT_EQ(::recv(next, &byte, 1, MSG_DONTWAIT), 1);
  return ::recv(overlay, &byte, 1, MSG_DONTWAIT) == 1;
}

std::string ListTables() {
  base::Result<std::string> nft = spawn::LookPath("nft", kSystemPath);
  if (!nft.ok()) return nft.error().Message();
  return spawn::RunProgram(base::Background(), {.path = *nft, .args = {"list", "ruleset"}}).output;
}

msg::Request Switch(bool on) {
  msg::Request request;
  request.debug = msg::DebugRequest{.prevent_direct_link = on};
  return request;
}

class DebugLabTest : public testing::ComponentTest {};

TEST_F(DebugLabTest, TheRuleDropsTheOverlayPortOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!spawn::LookPath("nft", kSystemPath).ok()) GTEST_SKIP() << "nft is missing";
  std::thread([&] {
    ASSERT_TRUE(ping::testing::EnterOwnNetwork());
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 51820, {},
                                         runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    std::shared_ptr<Component> component = NewComponent(*context, kSystemPath);
    testing::Driver driver(component);
    ASSERT_FALSE(component->SetupAsync());
    ASSERT_FALSE(component->StartAsync());
    base::UniqueFd overlay = UdpOn(51820);
    base::UniqueFd next = UdpOn(51821);
    ASSERT_TRUE(overlay.valid() && next.valid());
    EXPECT_TRUE(OverlayPortAnswers(overlay.get(), next.get()));

    driver.Update(Switch(true));
    EXPECT_THAT(ListTables(), ::testing::HasSubstr("udp dport 51820 drop"));
    EXPECT_TRUE(driver.Report().debug);
    EXPECT_FALSE(OverlayPortAnswers(overlay.get(), next.get()));

    driver.Update(Switch(false));
    EXPECT_THAT(ListTables(), ::testing::Not(::testing::HasSubstr("prevent_direct_link")));
    EXPECT_TRUE(OverlayPortAnswers(overlay.get(), next.get()));

    // Stop removes the table and keeps the stored switch.
    driver.Update(Switch(true));
    component->StopAsync();
    EXPECT_THAT(ListTables(), ::testing::Not(::testing::HasSubstr("prevent_direct_link")));
    EXPECT_TRUE(driver.Report().debug);
  }).join();
}

}  // namespace
}  // namespace cv::component::debug
