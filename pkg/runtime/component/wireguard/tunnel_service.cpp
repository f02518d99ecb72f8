#include "pkg/runtime/component/wireguard/tunnel_service.h"

#include <chrono>

#include "base/mutex.h"
#include "pkg/connectivity/resolved_policy.h"

namespace cv::component::wireguard {

TunnelServiceImpl::TunnelServiceImpl(std::shared_ptr<base::TimeSource> clock)
    : clock_(clock ? std::move(clock) : base::SystemClock()) {
  snapshot_.state = std::string(runshared::kTunnelStateDown);
  snapshot_.updated_at = clock_->Now();
}

runshared::TunnelSnapshot TunnelServiceImpl::GetTunnelSnapshot() const {
  base::ReaderLock lock(mu_);
  return snapshot_;
}

std::pair<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>>
TunnelServiceImpl::Subscribe(bool initial) {
  base::MutexLock lock(mu_);
  const runshared::TunnelSubscriberID id = next_subscriber_id_++;
  auto events = base::MakeChan<runshared::TunnelChangedEvent>(1);
  if (closed_) {
    events->Close();
    return {id, events};
  }
  subscribers_[id] = events;
  if (initial) events->TrySend({});
  return {id, events};
}

void TunnelServiceImpl::Unsubscribe(runshared::TunnelSubscriberID id) {
  base::MutexLock lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  it->second->Close();
  subscribers_.erase(it);
}

void TunnelServiceImpl::SetState(std::string_view state, const std::string& interface_name,
                                 const base::Prefix& address, const std::string& last_error) {
  base::MutexLock lock(mu_);
  if (closed_) return;
  if (snapshot_.state == state && snapshot_.interface_name == interface_name &&
      snapshot_.address == address && snapshot_.last_error == last_error) {
    return;
  }
  ++snapshot_.generation;
  snapshot_.state = std::string(state);
  snapshot_.interface_name = interface_name;
  snapshot_.address = address;
  snapshot_.last_error = last_error;
  snapshot_.updated_at = clock_->Now();
  // A queue that still holds an event covers this change too.
  for (const auto& [id, events] : subscribers_) events->TrySend({});
}

void TunnelServiceImpl::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (const auto& [id, events] : subscribers_) events->Close();
  subscribers_.clear();
}

base::Addr FirstPeerAddress(const std::vector<std::string>& allowed_ips) {
  if (allowed_ips.empty()) return {};
  if (base::Result<base::Prefix> prefix = base::ParsePrefix(allowed_ips.front()); prefix.ok()) {
    return prefix->Addr();
  }
  if (base::Result<base::Addr> addr = base::ParseAddr(allowed_ips.front()); addr.ok()) {
    return *addr;
  }
  return {};
}

std::vector<runshared::PeerConfiguration> PeerConfigurationsFromState(const State& state) {
  std::vector<runshared::PeerConfiguration> peers;
  for (const msg::TunnelPeer& peer : state.peers) {
    if (peer.serial.empty()) continue;
    peers.push_back({
        .node_id = peer.serial,
        .name = peer.name,
        .address = FirstPeerAddress(peer.allowed_ips.value_or(std::vector<std::string>{})),
        .online_state = std::string(peer.is_up ? connectivity::kPeerOnlineStateOnline
                                               : connectivity::kPeerOnlineStateOffline),
    });
  }
  return peers;
}

runshared::PeerLinkObservation PeerLinkObservationFromRow(const msg::TunnelPeerStatus& row) {
  runshared::PeerLinkObservation observation;
  observation.node_id = row.serial;
  observation.link_state = std::string(row.is_link_up ? connectivity::kPeerLinkStateUp
                                                      : connectivity::kPeerLinkStateDown);
  observation.link_type = row.link_type;
  observation.endpoint = row.endpoint;
  if (row.latency > 0) {
    observation.latency = base::Duration(static_cast<std::int64_t>(row.latency * 1e6));
  }
  observation.throughput = {.rx_bps = row.throughput.rx_bps, .tx_bps = row.throughput.tx_bps};
  observation.link_toggle_time = row.link_toggle_date;
  return observation;
}

}  // namespace cv::component::wireguard
