// The daemon's single entry into the host platform. Init, called once by the daemon's start
// sequence right after logging is configured, creates the process-wide platform managers,
// wires the route manager to the network manager (underlay routes for excluded routes, and the
// host's local networks so that no tunnel route covers them) and installs the platform
// packages' loggers. Before Init every slot is empty; afterwards they stay filled for the life
// of the process. The slots are written only by Init, before other threads use them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/platform/platdns/manager.h"
#include "pkg/platform/platmasq/manager.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platrt/route_manager.h"
#include "pkg/platform/plattun/manager.h"

namespace cv::platform {

struct Config {
  // The network manager's configuration; an empty excluded_routes means the route manager.
  platnet::Config networking;
};

// Changes the configuration Init starts from (the network manager's defaults).
using Option = std::function<void(Config&)>;

// Runs once; later calls do nothing. Empty options are skipped.
void Init(const std::vector<Option>& options = {});

// The process-wide managers; empty before Init.
std::shared_ptr<platrt::Manager> RouteManager();
std::shared_ptr<platnet::Manager> NetworkManager();
std::shared_ptr<plattun::Manager> TunnelManager();
std::shared_ptr<platmasq::Manager> MasqueradingManager();
std::shared_ptr<platdns::Manager> DNSManager();

}  // namespace cv::platform
