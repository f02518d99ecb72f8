// The relay client: what the data path creates, feeds and closes. It wires the orchestrator
// (probing and the home region), the connection manager (one connection per relay server) and
// the datapath multiplexer (a relay path per peer) together.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "pkg/relay/connection_manager.h"
#include "pkg/relay/datapath_mux.h"
#include "pkg/relay/orchestrator.h"
#include "pkg/relay/region_selection.h"
#include "pkg/relay/topology.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

// The callbacks run on the orchestrator's thread or a relay connection's strand, with no lock of
// the client held: they must not block, nor call the client's Close.
struct Config {
  transport::IdentityConfig identity;
  relay::Topology topology;
  int tunnel_mtu = 0;
  Timings timings;        // zero or negative values take their defaults
  Thresholds thresholds;  // zero or negative values take their defaults
  OnSelectedServersChangedFn on_selected_servers_changed;
  OnSelectedPathAvailabilityChangedFn on_selected_path_availability_changed;
};

// What construction uses; each absent one takes its default.
struct RelayClientDeps {
  ConnFactory connect;                      // NewConn
  ProbeRegionsFn probe_regions;             // ProbeRegions with the probe request timeout
  std::shared_ptr<base::TimeSource> clock;  // the system clock
  std::optional<logging::Logger> log;       // logger "Relay"
  bool dont_start = false;                  // true: the orchestrator's loop is not started
};

// The receive buffer size for a tunnel MTU: room for a full-size WireGuard data message (the
// packet plus its 16-byte header and 16-byte tag).
std::size_t InboundBufferSizeForTunnelMTU(int tunnel_mtu);

class RelayClient {
 public:
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // "relay client is closed" after Close.
  base::Error SetTopology(const Topology& topology);
  // An empty list releases the peer's servers. "relay client is closed" after Close.
  base::Error SetPeerRelayServers(const std::string& peer_serial,
                                  const std::vector<std::string>& hostnames);
  std::unique_ptr<PeerConn> AcquirePeerConn(const std::string& peer_serial,
                                            transport::PacketBatchReceiver receiver);
  // Cuts a running probe short, then closes the orchestrator, every relay connection and the
  // multiplexer, in this order. Returns without waiting for a probe run; may run again.
  void Close();

  const Timings& timings() const { return timings_; }
  const Thresholds& thresholds() const { return thresholds_; }
  std::size_t inbound_buffer_size() const { return inbound_buffer_size_; }

 private:
  friend std::unique_ptr<RelayClient> NewRelayClientWithDeps(Config config, RelayClientDeps deps);
  RelayClient() = default;

  Timings timings_;
  Thresholds thresholds_;
  std::size_t inbound_buffer_size_ = 0;
  base::CancelFunc cancel_probes_;
  std::shared_ptr<ConnectionManager> connection_manager_;
  std::shared_ptr<DatapathMux> datapath_mux_;
  std::shared_ptr<Orchestrator> orchestrator_;
};

std::unique_ptr<RelayClient> NewRelayClient(Config config);
std::unique_ptr<RelayClient> NewRelayClientWithDeps(Config config, RelayClientDeps deps);

}  // namespace cv::relay
