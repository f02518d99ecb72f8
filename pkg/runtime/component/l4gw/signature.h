// The check of a port mapping's signature by the organization: the private address, port and
// protocol signed for the mapping's node serial. Shared by the layer-4 gateway component and the
// web proxy, so that both honour the same mappings.
#pragma once

#include "base/error.h"
#include "logging/logger.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::l4gw {

// A signature that is not Base64 always fails. A signature that does not verify fails, unless
// the skip-signature-check setting is on, which logs a warning and lets it pass.
base::Error ValidatePortMapping(const runshared::Context& context, const logging::Logger& log,
                                const msg::PortMappingRequest& mapping);

}  // namespace cv::component::l4gw
