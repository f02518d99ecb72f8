// Change notifications from rtnetlink multicast groups.
#pragma once

#include <functional>

#include "base/result.h"
#include "pkg/platform/platnet/host_ops.h"

namespace cv::platnet {

// Joins the legacy groups (RTMGRP_*) and calls on_change on the process's executor for every
// batch of messages (and after the socket overran, when messages were lost), so on_change must
// not block. The returned function stops the reader, waiting for an on_change call that runs;
// dropping every copy of it does the same.
base::Result<ChangeRegistration> SubscribeRouteGroups(unsigned groups,
                                                      std::function<void()> on_change);

}  // namespace cv::platnet
