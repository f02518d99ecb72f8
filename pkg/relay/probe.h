// Region probing: one probe run measures every region of the topology at once (one coroutine per
// region on the process executor, the servers of a region one after another) by the relay
// health request over HTTPS, each request on a fresh connection of its own. No function fails as
// a whole: failures become error texts of the measurements.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/context.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/relay/topology.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

// The marker every relay server of the network puts in "m" of its health reply.
inline constexpr char kRelayHealthMarker[] = "corvanet-relay-health-marker-32c";
static_assert(sizeof(kRelayHealthMarker) == 33, "the health marker has 32 characters");

// The most of a health reply's body that is read.
inline constexpr std::size_t kMaxHealthBodySize = 64 * 1024;

// A measurement per region, in region order; blocks until every region's probe has ended. ctx
// bounds the whole run; request_timeout (5 s when not positive) bounds each request's dial, TLS
// handshake and reply header. The dials go through network_manager's dialer (none: the
// process's, if any).
std::vector<RegionMeasurement> ProbeRegions(
    const base::Context& ctx, const transport::IdentityConfig& identity, const Regions& regions,
    std::chrono::nanoseconds request_timeout,
    std::shared_ptr<platnet::Manager> network_manager = nullptr);

}  // namespace cv::relay
