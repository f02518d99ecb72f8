#include "pkg/platform/platform.h"

#include <mutex>

#include "logging/logger.h"
#include "pkg/platform/platdns/logger.h"
#include "pkg/platform/platmasq/logger.h"
#include "pkg/platform/platnet/logger.h"
#include "pkg/platform/platrt/logger.h"
#include "pkg/platform/wiring.h"

namespace cv::platform {
namespace {

// Written once by Init before other threads read them.
Managers& Slots() {
  static Managers managers;
  return managers;
}

// Lives for the process, as its feed does.
RoutingWiring& ProcessWiring() {
  static RoutingWiring* wiring = new RoutingWiring;
  return *wiring;
}

}  // namespace

void Init(const std::vector<Option>& options) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Config config{platnet::DefaultConfig()};
    for (const Option& option : options) {
      if (option) option(config);
    }
    Slots() = CreateManagers(config.networking, HostDefaults());
    ProcessWiring().Wire(Slots().route, Slots().network);
    // After the managers exist: what they log while being made goes nowhere.
    platnet::SetPackageLogger(logging::NewLogger("Underlay"));
    platmasq::SetLogger(logging::NewInstanceLogger("Masq", "Platform"));
    platrt::SetLogger(logging::NewInstanceLogger("Routing", "Platform"));
    platdns::SetLogger(logging::NewLogger("DNS"));
  });
}

std::shared_ptr<platrt::Manager> RouteManager() { return Slots().route; }
std::shared_ptr<platnet::Manager> NetworkManager() { return Slots().network; }
std::shared_ptr<plattun::Manager> TunnelManager() { return Slots().tunnel; }
std::shared_ptr<platmasq::Manager> MasqueradingManager() { return Slots().masquerading; }
std::shared_ptr<platdns::Manager> DNSManager() { return Slots().dns; }

}  // namespace cv::platform
