// Stages that answer nothing: every query the listeners pass on gets SERVFAIL. The DNS component
// uses them until the record store, caches, nameserver stores and inventory are given to it.
#pragma once

#include <memory>

#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

std::shared_ptr<ResolverStages> NewEmptyStages();

}  // namespace cv::component::dns
