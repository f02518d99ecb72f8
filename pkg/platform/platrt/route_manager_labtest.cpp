// The route manager over rtnetlink in a network namespace with a TUN device as the tunnel and a
// veth end as the underlay.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/platform/platrt/route_fakes_testing.h"
#include "pkg/platform/platrt/route_manager.h"
#include "tests/lab/command.h"
#include "tests/lab/netns.h"

namespace cv::platrt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Prefix kTunnelAddress = base::MustParsePrefix("100.64.0.1/10");

class RouteManagerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = lab::Netns::Create("platrt");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_FALSE(AddTunnel());
    // The underlay: one end of a veth pair (this kernel has no dummy interfaces).
    base::Error underlay = ns_->AddVeth("wan0", *ns_, "wan0p");
    if (!underlay) underlay = ns_->IpBatch({"addr add 192.0.2.10/24 dev wan0"});
    ASSERT_FALSE(underlay) << underlay.Message();
    // What the network manager would answer for every underlay destination.
    router_->fallback = {
        {}, "wan0", base::MustParseAddr("192.0.2.10"), base::MustParseAddr("192.0.2.1")};
    manager_->SetUnderlayRouter(router_);
  }

  // The tunnel adapter, as the tunnel component leaves it: up, with its address.
  base::Error AddTunnel() const {
    return ns_->IpBatch(
        {"tuntap add mode tun name tun0", "link set tun0 up", "addr add 100.64.0.1/10 dev tun0"});
  }

  // The routes the manager made (protocol static), both families, without the carrier flag.
  std::vector<std::string> StaticRoutes() const {
    std::vector<std::string> routes;
    for (const char* family : {"-4", "-6"}) {
      base::Result<std::string> out = ns_->Ip({family, "route", "show", "proto", "static"});
      if (!out.ok()) {
        routes.push_back(out.error().Message());
        continue;
      }
      std::size_t start = 0;
      while (start < out->size()) {
        std::size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        std::string text;
        for (const std::string& word : lab::SplitWords(out->substr(start, end - start))) {
          if (word == "linkdown" || word == "pref" || word == "medium") continue;
          text += (text.empty() ? "" : " ") + word;
        }
        if (!text.empty()) routes.push_back(text);
        start = end + 1;
      }
    }
    return routes;
  }

  // The interface the namespace's routing picks for destination.
  std::string DeviceTowards(const std::string& destination) const {
    base::Result<base::Json> route = ns_->IpJson("route get " + destination);
    if (!route.ok()) return route.error().Message();
    if (!route->is_array() || route->empty() || !(*route)[0].contains("dev")) return route->dump();
    return (*route)[0]["dev"].get<std::string>();
  }

  // Attaches to the tunnel adapter as the tunnel device would: what the host routes into the
  // tunnel can then be read from the answered descriptor (-1 when that fails).
  int OpenTunnelQueue() {
    int fd = -1;
    InNamespace([&] {
      fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(request.ifr_name, "tun0", IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ADD_FAILURE() << "attaching to tun0: " << std::strerror(errno);
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  // Sends a UDP datagram to destination from inside the namespace; answers whether it comes out
  // of the tunnel adapter's queue.
  bool ReachesTheTunnel(int queue, const std::string& destination) {
    const base::Addr address = base::MustParseAddr(destination);
    InNamespace([&] {
      base::Result<base::SockAddr> to = base::ToSockAddr({address, 9});
      ASSERT_TRUE(to.ok());
      const int fd = ::socket(to->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::sendto(fd, "x", 1, 0, to->get(), to->length), 1) << std::strerror(errno);
      ::close(fd);
    });
    const std::vector<std::uint8_t> want = address.AsSlice();
    const std::size_t offset = address.Is4() ? 16 : 24;  // of the destination in the header
    std::uint8_t packet[2048];
    pollfd readable{queue, POLLIN, 0};
    // The kernel's own packets (IPv6 multicast listener reports) may come first.
    while (::poll(&readable, 1, 5000) == 1) {
      const ssize_t n = ::read(queue, packet, sizeof packet);
      if (n >= static_cast<ssize_t>(offset + want.size()) &&
          std::equal(want.begin(), want.end(), packet + offset)) {
        return true;
      }
    }
    return false;
  }

  // Runs fn inside the namespace, where the manager's netlink sockets must be opened.
  void InNamespace(const std::function<void()>& fn) {
    base::Error ran = ns_->Run(fn);
    ASSERT_FALSE(ran) << ran.Message();
  }

  std::unique_ptr<lab::Netns> ns_;
  std::shared_ptr<testing::FakeUnderlayRouter> router_ =
      std::make_shared<testing::FakeUnderlayRouter>();
  std::shared_ptr<Manager> manager_ = NewManager(NewHostRouteApplier());
};

TEST_F(RouteManagerLabTest, AppliesIncludedAndLeasedRoutesAndClearsThem) {
  // Someone else's route that equals a wanted one counts as applied.
  ASSERT_TRUE(
      ns_->Ip("route add 172.16.0.0/12 via 100.64.0.3 dev tun0 metric 2 proto static onlink").ok());
  std::shared_ptr<platnet::ExcludedRouteLease> lease;
  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")},
         {base::MustParsePrefix("172.16.0.0/12"), base::MustParseAddr("100.64.0.3")},
         {base::MustParsePrefix("fd00::/8"), base::MustParseAddr("fd7a::2")}}));
    ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
    auto acquired =
        manager_->AcquireExcludedRoute(base::Background(), base::MustParsePrefix("203.0.113.7/32"));
    ASSERT_TRUE(acquired.ok()) << acquired.error().Message();
    lease = *acquired;
  });
  EXPECT_THAT(StaticRoutes(), ElementsAre("10.0.0.0/8 via 100.64.0.2 dev tun0 metric 2 onlink",
                                          "172.16.0.0/12 via 100.64.0.3 dev tun0 metric 2 onlink",
                                          "203.0.113.7 via 192.0.2.1 dev wan0 metric 1",
                                          "fd00::/8 via fd7a::2 dev tun0 metric 2 onlink"));

  // A route already gone counts as removed.
  ASSERT_TRUE(ns_->Ip("route del 172.16.0.0/12 via 100.64.0.3 dev tun0 metric 2").ok());
  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")}}));
    ASSERT_FALSE(lease->Release(base::Background()));
  });
  EXPECT_THAT(StaticRoutes(), ElementsAre("10.0.0.0/8 via 100.64.0.2 dev tun0 metric 2 onlink"));

  InNamespace([&] { ASSERT_FALSE(manager_->ClearActiveTunnel(base::Background())); });
  EXPECT_THAT(StaticRoutes(), IsEmpty());
}

TEST_F(RouteManagerLabTest, AFailedClearIsFinishedByTheNextStart) {
  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")}}));
    ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
  });
  // The adapter goes away before routing has cleaned up.
  ASSERT_TRUE(ns_->Ip("link del tun0").ok());
  InNamespace([&] {
    EXPECT_EQ(manager_->ClearActiveTunnel(base::Background()).Message(),
              R"(resolving tunnel interface "tun0": interface "tun0" does not exist)");
    EXPECT_EQ(manager_->GetRoutes().included.size(), 1u);
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("10.0.0.0/8"), base::MustParseAddr("100.64.0.2")},
         {base::MustParsePrefix("192.168.7.0/24"), base::MustParseAddr("100.64.0.2")}}));
  });
  ASSERT_FALSE(AddTunnel());
  EXPECT_THAT(StaticRoutes(), IsEmpty());  // deferred while the cleanup is pending

  InNamespace(
      [&] { ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress)); });
  EXPECT_THAT(StaticRoutes(),
              ElementsAre("10.0.0.0/8 via 100.64.0.2 dev tun0 metric 2 onlink",
                          "192.168.7.0/24 via 100.64.0.2 dev tun0 metric 2 onlink"));
  InNamespace([&] { ASSERT_FALSE(manager_->ClearActiveTunnel(base::Background())); });
  EXPECT_THAT(StaticRoutes(), IsEmpty());
}

TEST_F(RouteManagerLabTest, AnIncludedDefaultRouteCarriesTrafficUntilItIsRemoved) {
  // The host's own default routes, at a better metric than the tunnel's.
  ASSERT_FALSE(ns_->IpBatch({"addr add 2001:db8:1::10/64 dev wan0 nodad",
                             "route add default via 192.0.2.1 dev wan0 metric 0",
                             "route add ::/0 via 2001:db8:1::1 dev wan0 metric 1"}));
  const std::vector<std::string> outside = {"198.51.100.9", "2001:db8:ff::9"};
  for (const std::string& destination : outside) {
    ASSERT_EQ(DeviceTowards(destination), "wan0") << destination;
  }

  InNamespace([&] {
    ASSERT_FALSE(manager_->SetIncludedRoutes(
        base::Background(),
        {{base::MustParsePrefix("0.0.0.0/0"), base::MustParseAddr("100.64.0.2")},
         {base::MustParsePrefix("::/0"), base::MustParseAddr("fd7a::2")}}));
    ASSERT_FALSE(manager_->SetActiveTunnel(base::Background(), "tun0", kTunnelAddress));
    const std::vector<IncludedRouteSnapshot> included = manager_->GetRoutes().included;
    ASSERT_EQ(included.size(), 2u);
    EXPECT_EQ(included[0].destination, "0.0.0.0/0");
    EXPECT_EQ(included[1].destination, "::/0");
  });
  const int queue = OpenTunnelQueue();
  ASSERT_GE(queue, 0);
  for (const std::string& destination : outside) {
    EXPECT_EQ(DeviceTowards(destination), "tun0") << destination;
    EXPECT_TRUE(ReachesTheTunnel(queue, destination)) << destination;
  }
  ::close(queue);

  InNamespace([&] { ASSERT_FALSE(manager_->SetIncludedRoutes(base::Background(), {})); });
  EXPECT_THAT(StaticRoutes(), IsEmpty());
  for (const std::string& destination : outside) {
    EXPECT_EQ(DeviceTowards(destination), "wan0") << destination;
  }
  InNamespace([&] { ASSERT_FALSE(manager_->ClearActiveTunnel(base::Background())); });
}

}  // namespace
}  // namespace cv::platrt
