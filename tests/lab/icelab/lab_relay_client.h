// The relay client of an icelab node: one relay server, given on the command line, carries this
// node's relayed datagrams; the topology and the peers' servers are ignored.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "pkg/datapath/relay_client.h"

namespace cv::icelab {

// A client whose connection manager keeps one connection to server (HOST[:PORT]) for this
// node's serial; the multiplexer sends over it and hands its inbound datagrams to the peers.
base::Result<std::shared_ptr<datapath::RelayClient>> NewLabRelayClient(
    const std::string& server, datapath::RelayClientConfig config);

}  // namespace cv::icelab
