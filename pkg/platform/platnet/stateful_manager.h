// The network manager over any provider; the constructors of manager.h build it over theirs.
#pragma once

#include <memory>

#include "pkg/platform/platnet/host_ops.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/provider.h"

namespace cv::platnet {

// config has its defaults applied here; lookup_host resolves host names of text targets.
std::shared_ptr<Manager> NewStatefulManager(std::shared_ptr<Provider> provider,
                                            const Config& config,
                                            LookupHostFunc lookup_host = LookupHost);

}  // namespace cv::platnet
