// What the transport needs of the relay client: per-peer relayed connections, the topology and
// the peers' servers, and the notices it gives about the servers it selects for this node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/relay/topology.h"
#include "pkg/transport/receiver.h"
#include "pkg/transport/transport.h"

namespace cv::relay {
class PeerConn;
}  // namespace cv::relay

namespace cv::datapath {

// One peer's relayed path; concurrent writes allowed.
class RelayConn {
 public:
  virtual ~RelayConn() = default;
  // "no relay path available" while no selected relay connection is up.
  virtual std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) = 0;
  // Kind "relay" with the server's host name while a selected connection is up, else "none".
  virtual transport::ActivePathInfo ActivePathInfo() const = 0;
  virtual base::Error Close() = 0;
};

// The relay client's own peer connection behind this interface; none stays none.
std::unique_ptr<RelayConn> WrapRelayPeerConn(std::unique_ptr<relay::PeerConn> conn);

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual base::Error SetTopology(const relay::Topology& topology) = 0;
  virtual base::Error SetPeerRelayServers(const std::string& peer_serial,
                                          const std::vector<std::string>& hostnames) = 0;
  // The peer's connection with receiver as the destination of its inbound packets; none for an
  // empty serial.
  virtual std::unique_ptr<RelayConn> AcquirePeerConn(const std::string& peer_serial,
                                                     transport::PacketBatchReceiver receiver) = 0;
  virtual base::Error Close() = 0;
};

struct RelayClientConfig {
  transport::IdentityConfig identity;
  relay::Topology topology;
  int tunnel_mtu = 0;
  std::function<void(const relay::Servers& servers)> on_selected_servers_changed;
  std::function<void(bool available)> on_selected_path_availability_changed;
};

using NewRelayClientFunc =
    std::function<base::Result<std::shared_ptr<RelayClient>>(RelayClientConfig config)>;

}  // namespace cv::datapath
