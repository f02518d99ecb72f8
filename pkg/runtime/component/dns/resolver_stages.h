// The stages the DNS component builds its source resolvers from: the local record store, the
// response caches, the simple store over the plain exchange for the host's resolvers and the
// adaptive store for relaying peers, and the network inventory mirror.
#pragma once

#include <memory>

#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

std::shared_ptr<ResolverStages> NewResolverStages();

}  // namespace cv::component::dns
