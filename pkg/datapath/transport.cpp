#include "pkg/datapath/transport.h"

#include <utility>

#include "base/mutex.h"
#include "pkg/datapath/peer_handle.h"
#include "pkg/transport/errors.h"

namespace cv::datapath {

Transport::Transport(transport::IdentityConfig identity, bool relay_only, TransportOptions options)
    : identity_(std::move(identity)), relay_only_(relay_only), options_(std::move(options)) {}

std::shared_ptr<Transport> Transport::New(transport::IdentityConfig identity, bool relay_only,
                                          TransportOptions options) {
  return std::shared_ptr<Transport>(
      new Transport(std::move(identity), relay_only, std::move(options)));
}

void Transport::ClearListenConfig() {
  base::MutexLock lock(mu_);
  listen_config_.reset();
}

base::Error Transport::Listen(TransportListenConfig config) {
  {
    base::MutexLock lock(mu_);
    if (listen_config_) return transport::ErrAlreadyOpen;
    listen_config_ = config;
  }
  const std::weak_ptr<Transport> weak = weak_from_this();
  base::Result<std::shared_ptr<RelayClient>> relay =
      options_.new_relay_client
          ? options_.new_relay_client({
                .identity = identity_,
                .topology = config.relay_topology,
                .tunnel_mtu = config.tunnel_mtu,
                .on_selected_servers_changed =
                    [weak](const relay::Servers& servers) {
                      if (auto self = weak.lock()) {
                        self->SetSelectedRelayServers(servers);
                      }
                    },
                .on_selected_path_availability_changed =
                    [weak](bool available) {
                      if (auto self = weak.lock()) {
                        self->HandleSelectedRelayPathAvailabilityChanged(available);
                      }
                    },
            })
          : base::Error::New("no relay client factory configured");
  if (!relay.ok()) {
    ClearListenConfig();
    return relay.error();
  }
  std::shared_ptr<ice::Sock> sock;
  if (!relay_only_) {
    sock = ice::Sock::New(identity_.serial, std::nullopt, options_.sock);
    ice::SockListenConfig sock_config;
    sock_config.port = config.port;
    sock_config.tunnel_mtu = config.tunnel_mtu;
    sock_config.networking = config.networking;
    sock_config.interface_filter = config.interface_filter;
    sock_config.address_filter = config.address_filter;
    sock_config.stun_server_urls = config.stun_server_urls;
    sock_config.local_candidate_delta = [weak](ice::Sock&,
                                               const std::vector<ice::LocalCandidateDelta>& d) {
      if (auto self = weak.lock()) self->HandleLocalCandidateDelta(d);
    };
    if (base::Error err = sock->Listen(std::move(sock_config)); err) {
      (*relay)->Close().IgnoreError();  // the socket set's error is the one to report
      ClearListenConfig();
      return err;
    }
  }
  base::MutexLock host_lock(read_host_mu_);
  {
    base::MutexLock lock(mu_);
    relay_client_ = *relay;
    direct_sock_ = sock;
  }
  if (sock) sock->SetReadHost(read_host_);
  return {};
}

void Transport::SetReadHost(std::shared_ptr<transport::ReadHost> host) {
  base::MutexLock host_lock(read_host_mu_);
  read_host_ = std::move(host);
  std::shared_ptr<ice::Sock> sock;
  {
    base::ReaderLock lock(mu_);
    sock = direct_sock_;
  }
  if (sock) sock->SetReadHost(read_host_);
}

base::Error Transport::Close() {
  std::shared_ptr<RelayClient> relay;
  std::shared_ptr<ice::Sock> sock;
  {
    base::MutexLock lock(mu_);
    if (!listen_config_) return transport::ErrNotOpen;
    relay = std::move(relay_client_);
    sock = std::move(direct_sock_);
    listen_config_.reset();
    relay_client_.reset();
    direct_sock_.reset();
    peer_handles_.clear();
    selected_relay_servers_.clear();
  }
  if (relay) relay->Close().IgnoreError();  // only the socket set's result is reported
  if (sock) return sock->Close();
  return {};
}

bool Transport::IsOpen() const {
  base::ReaderLock lock(mu_);
  return listen_config_.has_value();
}

base::Error Transport::SetSTUNServerURLs(std::vector<std::string> urls) {
  std::shared_ptr<ice::Sock> sock;
  {
    base::ReaderLock lock(mu_);
    if (!listen_config_) return transport::ErrNotOpen;
    sock = direct_sock_;
  }
  if (relay_only_ || !sock) return {};
  return sock->SetSTUNServerURLs(std::move(urls));
}

std::vector<ice::LocalCandidateDelta> Transport::GetLocalCandidateDeltasSnapshot() const {
  std::shared_ptr<ice::Sock> sock;
  {
    base::ReaderLock lock(mu_);
    sock = direct_sock_;
  }
  if (!sock) return {};
  return sock->GetLocalCandidateDeltasSnapshot();
}

base::Error Transport::SetRelayTopology(const relay::Topology& topology) {
  std::shared_ptr<RelayClient> relay;
  {
    base::ReaderLock lock(mu_);
    if (!listen_config_) return transport::ErrNotOpen;
    relay = relay_client_;
  }
  if (!relay) return transport::ErrRelayClientClosed;
  return relay->SetTopology(topology);
}

base::Error Transport::SetPeerRelayServers(const std::string& peer_serial,
                                           const std::vector<std::string>& hostnames) {
  std::shared_ptr<RelayClient> relay;
  {
    base::ReaderLock lock(mu_);
    if (!listen_config_) return transport::ErrNotOpen;
    relay = relay_client_;
  }
  if (!relay) return transport::ErrRelayClientClosed;
  return relay->SetPeerRelayServers(peer_serial, hostnames);
}

base::Result<std::shared_ptr<ice::Conn>> Transport::DialDirect(const ice::DialConfig& config) {
  std::shared_ptr<ice::Sock> sock;
  {
    base::ReaderLock lock(mu_);
    sock = direct_sock_;
  }
  if (!sock) return transport::ErrNotOpen;
  return sock->Dial(config);
}

std::unique_ptr<RelayConn> Transport::AcquireRelayPeerConn(
    const std::string& peer_serial, transport::PacketBatchReceiver receiver) {
  std::shared_ptr<RelayClient> relay;
  {
    base::ReaderLock lock(mu_);
    relay = relay_client_;
  }
  if (!relay || peer_serial.empty()) return nullptr;
  return relay->AcquirePeerConn(peer_serial, std::move(receiver));
}

base::Error Transport::RegisterPeerHandle(const std::shared_ptr<PeerHandle>& handle) {
  if (!handle) return transport::ErrNotOpen;
  base::MutexLock lock(mu_);
  if (!listen_config_) return transport::ErrNotOpen;
  if (!peer_handles_.emplace(handle->PeerSerial(), handle).second) {
    return transport::ErrAlreadyExists;
  }
  return {};
}

void Transport::UnregisterPeerHandle(const PeerHandle* handle) {
  if (handle == nullptr) return;
  base::MutexLock lock(mu_);
  auto it = peer_handles_.find(handle->PeerSerial());
  if (it != peer_handles_.end() && it->second.get() == handle) peer_handles_.erase(it);
}

std::shared_ptr<PeerHandle> Transport::GetPeerHandle(const std::string& peer_serial) const {
  base::ReaderLock lock(mu_);
  auto it = peer_handles_.find(peer_serial);
  return it == peer_handles_.end() ? nullptr : it->second;
}

void Transport::HandleLocalCandidateDelta(const std::vector<ice::LocalCandidateDelta>& deltas) {
  LocalCandidateDeltaFn fn;
  {
    base::ReaderLock lock(mu_);
    if (listen_config_) fn = listen_config_->on_local_candidate_delta;
  }
  if (fn) fn(*this, deltas);
}

void Transport::SetSelectedRelayServers(const relay::Servers& servers) {
  std::vector<std::string> next;
  for (const relay::Server& server : servers) {
    if (!server.hostname.empty()) next.push_back(server.hostname);
  }
  SelectedRelayServersChangedFn fn;
  {
    base::MutexLock lock(mu_);
    const bool changed = next != selected_relay_servers_;
    selected_relay_servers_ = next;
    if (listen_config_ && changed) fn = listen_config_->on_selected_relay_servers_changed;
  }
  if (fn) fn(*this, next);
}

void Transport::HandleSelectedRelayPathAvailabilityChanged(bool available) {
  SelectedRelayPathAvailabilityChangedFn fn;
  {
    base::ReaderLock lock(mu_);
    if (listen_config_) fn = listen_config_->on_selected_relay_path_availability_changed;
  }
  if (fn) fn(*this, available);
}

std::vector<std::string> Transport::SelectedRelayServers() const {
  base::ReaderLock lock(mu_);
  return selected_relay_servers_;
}

}  // namespace cv::datapath
