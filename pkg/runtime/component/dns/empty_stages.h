// Stages and a relay side that answer nothing: every query the listeners pass on gets
// SERVFAIL, every relay query REFUSED. The DNS component uses them until the record store,
// caches, nameserver stores, inventory and relay service are given to it.
#pragma once

#include <memory>

#include "pkg/runtime/component/dns/relay.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

std::shared_ptr<ResolverStages> NewEmptyStages();
std::shared_ptr<DNSRelay> NewRefusingRelay();

}  // namespace cv::component::dns
