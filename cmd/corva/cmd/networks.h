// `corva network`: the host networks the current corva sees and the networks attached to it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/corva/cmd/command.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::corva {

Command NetworkCommand();

base::Error PrintDiscoveredNetworks(const Writer& out,
                                    const runshared::DiscoveredNetworkFacts& facts);
base::Error PrintAttachedNetworks(const Writer& out,
                                  const std::vector<runshared::AttachedNetwork>& networks);

}  // namespace cv::corva
