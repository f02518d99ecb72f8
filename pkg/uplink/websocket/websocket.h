// The controller uplink over WebSocket: one session with the controller per Uplink, with its own
// loop thread, state machine, reconnection with back-off, keep-alive and calls in both
// directions. New is the runtime's uplink factory.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "logging/logger.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/uplink/uplink.h"
#include "pkg/uplink/websocket/connection.h"

namespace cv::websocket {

struct Options {
  // Dials go through its underlay dialer; default: the process-wide one (platform layer).
  std::shared_ptr<platnet::Manager> manager;
  // The reconnect timer and call time-outs (the dial deadline guards real I/O and keeps real
  // time); default: the system clock.
  std::shared_ptr<base::TimeSource> clock;
  // Opens connections; default: DialController.
  Connector connector;
};

// base_url is "wss://<controller>/hub"; the session URL is base_url + "/v2". Nothing connects
// before Start.
std::shared_ptr<uplink::Uplink> New(const std::string& base_url,
                                    std::shared_ptr<runshared::Context> context,
                                    logging::Logger log, Options options = {});

}  // namespace cv::websocket
