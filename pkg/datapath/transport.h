// Transport: the node-wide packet transport of one running tunnel. It opens and closes the ICE
// socket set and the relay client as one unit, keeps one peer handle per peer serial for the
// signaling adapter, hands STUN servers, relay topology and peers' relay servers down, and
// passes notices of local candidates and of the selected relay servers and path up. Its lock is
// never held while it calls the socket set, the relay client or a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/datapath/relay_client.h"
#include "pkg/ice/conn.h"
#include "pkg/ice/sock.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/relay/topology.h"
#include "pkg/transport/read_host.h"
#include "pkg/transport/transport.h"

namespace cv::datapath {

class PeerHandle;
class Transport;

using LocalCandidateDeltaFn =
    std::function<void(Transport& transport, const std::vector<ice::LocalCandidateDelta>& deltas)>;
using SelectedRelayServersChangedFn =
    std::function<void(Transport& transport, const std::vector<std::string>& hostnames)>;
using SelectedRelayPathAvailabilityChangedFn =
    std::function<void(Transport& transport, bool available)>;

struct TransportListenConfig {
  std::uint16_t port = 0;
  int tunnel_mtu = 0;
  std::shared_ptr<platnet::Manager> networking;
  ice::InterfaceFilterFn interface_filter;
  ice::AddressFilterFn address_filter;
  std::vector<std::string> stun_server_urls;
  relay::Topology relay_topology;
  LocalCandidateDeltaFn on_local_candidate_delta;
  SelectedRelayServersChangedFn on_selected_relay_servers_changed;
  SelectedRelayPathAvailabilityChangedFn on_selected_relay_path_availability_changed;
};

struct TransportOptions {
  NewRelayClientFunc new_relay_client;  // none: Listen fails
  ice::SockOptions sock;                // for the socket set of every Listen
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(transport::IdentityConfig identity, bool relay_only,
                                        TransportOptions options);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // "already open"; the relay client's or the socket set's error, leaving it closed.
  base::Error Listen(TransportListenConfig config);
  // "not open"; else the socket set's close error. The registered handles are forgotten, not
  // closed.
  base::Error Close();
  bool IsOpen() const;
  bool IsRelayOnly() const { return relay_only_; }
  base::Error SetSTUNServerURLs(std::vector<std::string> urls);
  std::vector<ice::LocalCandidateDelta> GetLocalCandidateDeltasSnapshot() const;
  // "not open", "relay client is closed", or the relay client's result.
  base::Error SetRelayTopology(const relay::Topology& topology);
  base::Error SetPeerRelayServers(const std::string& peer_serial,
                                  const std::vector<std::string>& hostnames);
  // Hands the reading of the direct sockets to host (none: back to their own readers), for the
  // socket set open now and those of later Listens.
  void SetReadHost(std::shared_ptr<transport::ReadHost> host);

  // For the peer handles and the signaling adapter.
  base::Result<std::shared_ptr<ice::Conn>> DialDirect(const ice::DialConfig& config);
  std::unique_ptr<RelayConn> AcquireRelayPeerConn(const std::string& peer_serial,
                                                  transport::PacketBatchReceiver receiver);
  // "not open" (also for no handle), "already exists".
  base::Error RegisterPeerHandle(const std::shared_ptr<PeerHandle>& handle);
  // Only when the entry of its serial is this very handle.
  void UnregisterPeerHandle(const PeerHandle* handle);
  std::shared_ptr<PeerHandle> GetPeerHandle(const std::string& peer_serial) const;

  // Notices from below.
  void HandleLocalCandidateDelta(const std::vector<ice::LocalCandidateDelta>& deltas);
  void SetSelectedRelayServers(const relay::Servers& servers);
  void HandleSelectedRelayPathAvailabilityChanged(bool available);
  std::vector<std::string> SelectedRelayServers() const;

  const transport::IdentityConfig& identity() const { return identity_; }

 private:
  Transport(transport::IdentityConfig identity, bool relay_only, TransportOptions options);
  void ClearListenConfig();

  const transport::IdentityConfig identity_;
  const bool relay_only_;
  const TransportOptions options_;

  // Serialises handing the read host to the socket sets; taken before mu_, held while the
  // socket set takes it.
  base::Mutex read_host_mu_;
  std::shared_ptr<transport::ReadHost> read_host_ GUARDED_BY(read_host_mu_);

  mutable base::SharedMutex mu_;  // guards the fields below
  std::optional<TransportListenConfig> listen_config_ GUARDED_BY(mu_);
  std::shared_ptr<ice::Sock> direct_sock_ GUARDED_BY(mu_);
  std::shared_ptr<RelayClient> relay_client_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<PeerHandle>> peer_handles_ GUARDED_BY(mu_);
  std::vector<std::string> selected_relay_servers_ GUARDED_BY(mu_);
};

}  // namespace cv::datapath
