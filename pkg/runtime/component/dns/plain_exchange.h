// The plain exchange with a host or LAN resolver: the nameserver's transports in order ("udp"
// then "tcp" when it names none), within 750 ms for all of them; a truncated UDP reply moves
// on to TCP when TCP is in the list. Blocks the calling thread; any thread.
#pragma once

#include "base/context.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/records.h"
#include "pkg/runtime/component/dns/stages.h"

namespace cv::component::dns {

ExchangeResult ExchangeWithNameserver(const base::Context& ctx, const dnsmsg::Message& query,
                                      const Nameserver& ns);

}  // namespace cv::component::dns
