#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platrt/logger.h"
#include "pkg/platform/platrt/route_applier.h"
#include "pkg/platform/platrt/route_manager.h"

namespace cv::platrt {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// Interfaces "tun0" and "eth0"; records "add|delete <interface> <destination> <next hop> <metric>".
struct FakeHost {
  std::vector<std::string> calls;
  base::Error add_error;
  base::Error delete_error;
  // Calls that fail with "host refused" instead.
  std::set<std::string> refused;

  RouteHandleResolver Resolver() {
    return [this](const std::string& name) -> base::Result<std::unique_ptr<RouteHandle>> {
      if (name != "tun0" && name != "eth0") {
        return base::Errorf("interface \"{}\" does not exist", name);
      }
      return std::unique_ptr<RouteHandle>(std::make_unique<Handle>(this, name));
    };
  }

  class Handle : public RouteHandle {
   public:
    Handle(FakeHost* host, std::string name) : host_(host), name_(std::move(name)) {}
    base::Error AddRoute(const base::Prefix& destination, const base::Addr& next_hop,
                         std::uint32_t metric) override {
      return host_->Record(fmt::format("add {} {} {} {}", name_, destination, next_hop, metric),
                           host_->add_error);
    }
    base::Error DeleteRoute(const base::Prefix& destination, const base::Addr& next_hop,
                            std::uint32_t metric) override {
      return host_->Record(fmt::format("delete {} {} {} {}", name_, destination, next_hop, metric),
                           host_->delete_error);
    }

   private:
    FakeHost* host_;
    std::string name_;
  };

  base::Error Record(const std::string& call, const base::Error& error) {
    calls.push_back(call);
    if (refused.count(call) != 0) return base::Error::New("host refused");
    return error;
  }
};

const IncludedRoute kIncluded{base::MustParsePrefix("10.0.0.0/8"),
                              base::MustParseAddr("100.64.0.2")};

TEST(HostRouteApplier, PutsRoutesOnTheirInterfacesAtTheirMetrics) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  SetLogger(logging::NewInstanceLogger("Routing", "Platform"));
  FakeHost host;
  std::shared_ptr<RouteApplier> applier = NewHostRouteApplier(host.Resolver());

  const AppliedExcludedRoute via{
      base::MustParsePrefix("198.51.100.0/24"), "eth0", {}, base::MustParseAddr("192.168.1.1")};
  const AppliedExcludedRoute on_link4{
      base::MustParsePrefix("203.0.113.7/32"), "eth0", base::MustParseAddr("192.168.1.20"), {}};
  const AppliedExcludedRoute on_link6{base::MustParsePrefix("2001:db8::7/128"), "eth0", {}, {}};
  EXPECT_FALSE(applier->AddIncludedRoute("tun0", kIncluded));
  EXPECT_FALSE(applier->AddExcludedRoute("tun0", via));
  EXPECT_FALSE(applier->AddExcludedRoute("tun0", on_link4));
  EXPECT_FALSE(applier->AddExcludedRoute("tun0", on_link6));
  EXPECT_FALSE(applier->RemoveIncludedRoute("tun0", kIncluded));
  EXPECT_FALSE(applier->RemoveExcludedRoute("tun0", on_link4));
  SetLogger({});

  EXPECT_THAT(
      host.calls,
      ElementsAre("add tun0 10.0.0.0/8 100.64.0.2 2", "add eth0 198.51.100.0/24 192.168.1.1 1",
                  "add eth0 203.0.113.7/32 0.0.0.0 1", "add eth0 2001:db8::7/128 :: 1",
                  "delete tun0 10.0.0.0/8 100.64.0.2 2", "delete eth0 203.0.113.7/32 0.0.0.0 1"));
  const std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], EndsWith("| Adding included route: 10.0.0.0/8 dev tun0"));
  EXPECT_THAT(lines[1],
              EndsWith("| Adding excluded route: 198.51.100.0/24 via 192.168.1.1 dev eth0"));
  EXPECT_THAT(lines[2],
              EndsWith("| Adding excluded route: 203.0.113.7/32 dev eth0 src 192.168.1.20"));
  EXPECT_THAT(lines[4], EndsWith("| Removing included route: 10.0.0.0/8 dev tun0"));
  EXPECT_THAT(lines[5],
              EndsWith("| Removing excluded route: 203.0.113.7/32 dev eth0 src 192.168.1.20"));

  EXPECT_TRUE(applier->SupportsExcluded());
  EXPECT_TRUE(applier->RequiresResolvedExcludedRoutes());
  EXPECT_FALSE(applier->UsesExcludedRouteSource());
  EXPECT_FALSE(applier->SupportsNetworkRoutes());
}

TEST(HostRouteApplier, AnExistingRouteOnAddAndAMissingRouteOnDeleteAreSuccess) {
  FakeHost host;
  std::shared_ptr<RouteApplier> applier = NewHostRouteApplier(host.Resolver());
  const AppliedExcludedRoute excluded{
      base::MustParsePrefix("203.0.113.7/32"), "eth0", {}, base::MustParseAddr("192.168.1.1")};
  host.add_error = base::Errorf("netlink: {}", ErrRouteExists);
  host.delete_error = base::Errorf("netlink: {}", ErrRouteNotFound);
  EXPECT_FALSE(applier->AddIncludedRoute("tun0", kIncluded));
  EXPECT_FALSE(applier->AddExcludedRoute("tun0", excluded));
  EXPECT_FALSE(applier->RemoveIncludedRoute("tun0", kIncluded));
  EXPECT_FALSE(applier->RemoveExcludedRoute("tun0", excluded));

  // The other way round they are failures.
  std::swap(host.add_error, host.delete_error);
  EXPECT_EQ(applier->AddIncludedRoute("tun0", kIncluded).Message(),
            R"(adding included route for "tun0": netlink: no such route)");
  EXPECT_EQ(applier->AddExcludedRoute("tun0", excluded).Message(),
            R"(adding excluded route for "eth0": netlink: no such route)");
  EXPECT_EQ(applier->RemoveIncludedRoute("tun0", kIncluded).Message(),
            R"(deleting included route for "tun0": netlink: route exists)");
  EXPECT_EQ(applier->RemoveExcludedRoute("tun0", excluded).Message(),
            R"(deleting excluded route for "eth0": netlink: route exists)");
}

// The halves are the applier's business: the manager records, withholds and logs the one route.
TEST(HostRouteApplier, PutsADefaultRouteInAsItsTwoHalvesAndKeepsItOneRoute) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kDebugLevel)});
  SetLogger(logging::NewInstanceLogger("Routing", "Platform"));
  FakeHost host;
  std::shared_ptr<Manager> manager = NewManager(NewHostRouteApplier(host.Resolver()));
  const std::vector<IncludedRoute> defaults = {
      {base::MustParsePrefix("0.0.0.0/0"), base::MustParseAddr("100.64.0.2")},
      {base::MustParsePrefix("::/0"), base::MustParseAddr("fd7a::2")}};
  auto applied = [&] {
    std::vector<std::string> routes;
    for (const IncludedRouteSnapshot& route : manager->GetRoutes().included) {
      routes.push_back(route.destination + " dev " + route.interface_name);
    }
    return routes;
  };

  // A local network that covers only one half does not withhold the default route.
  ASSERT_FALSE(manager->SetLocalNetworks(base::Background(), {base::MustParsePrefix("0.0.0.0/1")}));
  ASSERT_FALSE(manager->SetIncludedRoutes(base::Background(), defaults));
  ASSERT_FALSE(
      manager->SetActiveTunnel(base::Background(), "tun0", base::MustParsePrefix("100.64.0.1/10")));
  EXPECT_THAT(std::exchange(host.calls, {}),
              ElementsAre("add tun0 0.0.0.0/1 100.64.0.2 2", "add tun0 128.0.0.0/1 100.64.0.2 2",
                          "add tun0 ::/1 fd7a::2 2", "add tun0 8000::/1 fd7a::2 2"));
  EXPECT_THAT(applied(), ElementsAre("0.0.0.0/0 dev tun0", "::/0 dev tun0"));

  // A half that stays on removal keeps the route applied; the next removal takes what is left.
  host.refused = {"delete tun0 0.0.0.0/1 100.64.0.2 2"};
  EXPECT_EQ(manager->SetIncludedRoutes(base::Background(), {defaults[1]}).Message(),
            R"(deleting included route for "tun0": host refused)");
  EXPECT_THAT(applied(), ElementsAre("0.0.0.0/0 dev tun0", "::/0 dev tun0"));
  host.refused.clear();
  ASSERT_FALSE(manager->SetIncludedRoutes(base::Background(), {defaults[1]}));
  EXPECT_THAT(applied(), ElementsAre("::/0 dev tun0"));
  EXPECT_THAT(
      std::exchange(host.calls, {}),
      ElementsAre("delete tun0 0.0.0.0/1 100.64.0.2 2", "delete tun0 128.0.0.0/1 100.64.0.2 2",
                  "delete tun0 0.0.0.0/1 100.64.0.2 2", "delete tun0 128.0.0.0/1 100.64.0.2 2"));

  // A half that fails on add takes back the half this add put in, but not one already there.
  host.refused = {"add tun0 128.0.0.0/1 100.64.0.2 2"};
  EXPECT_EQ(manager->SetIncludedRoutes(base::Background(), defaults).Message(),
            R"(adding included route for "tun0": host refused)");
  host.add_error = base::Errorf("netlink: {}", ErrRouteExists);
  EXPECT_TRUE(manager->SetIncludedRoutes(base::Background(), defaults));
  EXPECT_THAT(applied(), ElementsAre("::/0 dev tun0"));
  EXPECT_THAT(host.calls,
              ElementsAre("add tun0 0.0.0.0/1 100.64.0.2 2", "add tun0 128.0.0.0/1 100.64.0.2 2",
                          "delete tun0 0.0.0.0/1 100.64.0.2 2", "add tun0 0.0.0.0/1 100.64.0.2 2",
                          "add tun0 128.0.0.0/1 100.64.0.2 2"));
  SetLogger({});

  std::vector<std::string> route_lines;
  for (const std::string& line : logging::test::LinesWithoutTime(capture.Console())) {
    if (line.find("included route:") != std::string::npos) {
      route_lines.push_back(line.substr(line.rfind(" | ") + 3));
    }
  }
  EXPECT_THAT(route_lines, ElementsAre("Adding included route: 0.0.0.0/0 dev tun0",
                                       "Adding included route: ::/0 dev tun0",
                                       "Removing included route: 0.0.0.0/0 dev tun0",
                                       "Removing included route: 0.0.0.0/0 dev tun0",
                                       "Adding included route: 0.0.0.0/0 dev tun0",
                                       "Adding included route: 0.0.0.0/0 dev tun0"));
}

TEST(HostRouteApplier, RefusesInvalidRoutesBeforeAnyLookup) {
  FakeHost host;
  std::shared_ptr<RouteApplier> applier = NewHostRouteApplier(host.Resolver());
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string want;
  };
  const base::Prefix host_prefix = base::MustParsePrefix("203.0.113.7/32");
  const Case cases[] = {
      {"included without next hop",
       [&] {
         return applier->AddIncludedRoute("tun0", {kIncluded.destination, {}});
       },
       "invalid included route: destination=10.0.0.0/8 nextHop=invalid IP"},
      {"included without destination",
       [&] {
         return applier->RemoveIncludedRoute("tun0", {{}, kIncluded.next_hop});
       },
       "invalid included route: destination=invalid Prefix nextHop=100.64.0.2"},
      {"excluded without interface",
       [&] {
         return applier->AddExcludedRoute("tun0", {host_prefix, "", {}, {}});
       },
       "excluded route 203.0.113.7/32 has no interface"},
      {"excluded without destination",
       [&] {
         return applier->RemoveExcludedRoute("tun0", {{}, "eth0", {}, {}});
       },
       "excluded route has invalid destination: invalid Prefix"},
      {"unknown tunnel", [&] { return applier->AddIncludedRoute("tun9", kIncluded); },
       R"(resolving tunnel interface "tun9": interface "tun9" does not exist)"},
      {"unknown underlay",
       [&] {
         return applier->AddExcludedRoute("tun0", {host_prefix, "wlan9", {}, {}});
       },
       R"(resolving underlay interface "wlan9": interface "wlan9" does not exist)"},
      {"invalid tunnel address", [&] { return applier->SetTunnelAddress("tun0", {}); },
       "invalid tunnel address: invalid Prefix"},
      {"invalid tunnel address to clear", [&] { return applier->ClearTunnelAddress("tun0", {}); },
       "invalid tunnel address: invalid Prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().Message(), c.want);
  }
  EXPECT_THAT(host.calls, IsEmpty());
  // A valid tunnel address changes nothing on the host.
  EXPECT_FALSE(applier->SetTunnelAddress("tun0", base::MustParsePrefix("100.64.0.1/10")));
  EXPECT_FALSE(applier->ClearTunnelAddress("tun0", base::MustParsePrefix("100.64.0.1/10")));
  EXPECT_THAT(host.calls, IsEmpty());
}

}  // namespace
}  // namespace cv::platrt
