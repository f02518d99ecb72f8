// The relay client as the tunnel's transport takes it: pkg/relay's client behind the data path's
// relay client interface.
#pragma once

#include <memory>

#include "base/result.h"
#include "pkg/datapath/relay_client.h"

namespace cv::component::wireguard {

// Starts a relay client for the node's identity and topology; never fails.
base::Result<std::shared_ptr<datapath::RelayClient>> NewRelayClient(
    datapath::RelayClientConfig config);

}  // namespace cv::component::wireguard
