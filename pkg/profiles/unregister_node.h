// Unregistration of a profile's node that the controller answers on the connection it is asked
// on. On a full-mode connection the controller has to close and answer a registration check on
// the next one, which can take longer than the request's deadline; so while the connection is
// up (the uplink on a full-mode connection, or still opening it) the node is first brought
// back to a registration-check connection (Deactivate), and Unregister goes out once
// the uplink reads "Registered" or the node is no longer registered. When that wait or the
// unregistration fails, the connection is brought up again.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "pkg/runtime/api.h"

namespace cv::profiles {

// The wait for the registration-check connection when the caller's context has no deadline.
inline constexpr auto kUnregisterSwitchDeadline = std::chrono::seconds(10);
// How often the wait looks at the uplink.
inline constexpr auto kUnregisterSwitchPoll = std::chrono::milliseconds(100);

// The runtime's error unchanged when a step fails; the wait's context error when the uplink does
// not switch in time.
base::Error UnregisterNode(const base::Context& ctx, runtime::RuntimeAPI& runtime);

}  // namespace cv::profiles
