// A dial from a namespace leaves from the chosen route's source address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/platform/platnet/dialer.h"
#include "pkg/platform/platnet/fake_excluded_routes_testing.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/underlay_lab.h"

namespace cv::platnet {
namespace {

using testing::FakeExcludedRoutes;

// A TCP listener on 198.51.100.10 inside the far namespace.
class FarServer {
 public:
  explicit FarServer(const lab::Netns& far) {
    base::Error entered = far.Run([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      inet_pton(AF_INET, "198.51.100.10", &address.sin_addr);
      socklen_t length = sizeof(address);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(fd_, 4) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
      }
      port_ = ntohs(address.sin_port);
    });
    EXPECT_FALSE(entered) << entered.Message();
  }
  ~FarServer() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // The address of the first peer that connects within two seconds; empty when none does.
  std::string AcceptPeer() {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, 2000) != 1) return "";
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (conn < 0) return "";
    ::close(conn);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    return text;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(UnderlayDialerLabTest, DialBindsTheChosenRoutesSourceAddress) {
  if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  base::Result<UnderlayLab> lab = BuildUnderlayLab("dial");
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  // The kernel alone would take 10.2.0.3 (the route's preferred source); the dialer binds the
  // source of its own decision, wan1's first address.
  ASSERT_FALSE(lab->near->IpBatch({
      "addr add 10.2.0.3/24 dev wan1",
      "route replace default via 10.2.0.1 dev wan1 metric 50 src 10.2.0.3",
  }));
  FarServer server(*lab->far);
  ASSERT_NE(server.port(), 0);

  auto excluded = std::make_shared<FakeExcludedRoutes>();
  Config config = DefaultConfig();
  config.excluded_routes = excluded;
  base::Result<std::unique_ptr<Conn>> conn = base::Error::New("not dialled");
  base::Error entered = lab->near->Run([&] {
    std::shared_ptr<Manager> manager = NewManagerWindows(config);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    conn =
        manager->Dialer()->DialContext(ctx, "tcp", fmt::format("198.51.100.10:{}", server.port()));
    cancel();
  });
  ASSERT_FALSE(entered) << entered.Message();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  EXPECT_EQ(server.AcceptPeer(), "10.2.0.2");
  EXPECT_EQ(excluded->acquired(),
            std::vector<base::Prefix>{base::MustParsePrefix("198.51.100.10/32")});
  EXPECT_EQ(excluded->active(), 1);
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(excluded->active(), 0);
}

}  // namespace
}  // namespace cv::platnet
