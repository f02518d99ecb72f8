// Change notifications from rtnetlink multicast groups.
#pragma once

#include <functional>

#include "base/result.h"
#include "pkg/platform/platnet/host_ops.h"

namespace cv::platnet {

// Joins the legacy groups (RTMGRP_*) and calls on_change from a reader thread for every batch
// of messages (and after the socket overran, when messages were lost). The returned function
// stops the reader through an eventfd and waits for it; dropping every copy of it does the same.
base::Result<ChangeRegistration> SubscribeRouteGroups(unsigned groups,
                                                      std::function<void()> on_change);

}  // namespace cv::platnet
