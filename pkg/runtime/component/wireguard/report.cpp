#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/runtime/component/wireguard/component.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::wireguard {

namespace {

struct LinkState {
  bool up = false;
  std::string link_type;
  std::string endpoint;
};

// Up only while the engine says so and a path is active.
LinkState CurrentPeerLinkState(const Peer& peer) {
  const transport::ActivePathInfo path = peer.ActivePathInfo();
  if (peer.GetLinkStatus() != kLinkUp) return {};
  if (path.kind == transport::kActivePathRelay) {
    return {true, std::string(kLinkTypeRelayed), path.endpoint};
  }
  if (path.kind == transport::kActivePathDirect) {
    return {true, std::string(kLinkTypeDirect), path.endpoint};
  }
  return {};
}

}  // namespace

std::uint64_t ThroughputBps(std::uint64_t previous, std::uint64_t current,
                            base::Duration interval) {
  if (interval <= base::Duration::zero()) return 0;
  const std::uint64_t bytes = current >= previous ? current - previous : current;
  const double seconds = std::chrono::duration<double>(interval).count();
  return static_cast<std::uint64_t>(static_cast<double>(bytes) * 8 / seconds);
}

void Component::GetReport(msg::Report& report) {
  const wireguard::State state = State();
  if (!report.tunnel_interface) report.tunnel_interface.emplace();
  msg::TunnelInterfaceReport& section = *report.tunnel_interface;
  section.stun_server_urls = state.stun.server_urls.value_or(std::vector<std::string>{});
  section.address = state.interface.address;
  section.address_signature = state.interface.address_signature;
  section.public_key = state.interface.private_key.PublicKey();
  section.public_key_signature = state.interface.public_key_signature;
  report.tunnel_peers = state.peers;
  if (!report.relay) report.relay.emplace();
  report.relay->selected_servers = state.relay.selected_servers;
}

void Component::GetStatus(msg::Status& status) {
  if (!tunnel_interface_) return;
  const base::Time now = clock_->Now();
  // A failed read leaves the counters of the previous one.
  tunnel_interface_->UpdatePeerStatistics().IgnoreError();
  std::vector<std::shared_ptr<Peer>> peers = tunnel_interface_->Registry()->Peers();
  SortPeersBySerial(peers);
  const base::Duration interval =
      last_metrics_time_ ? now.Sub(*last_metrics_time_) : base::Duration::zero();
  if (!status.os) status.os.emplace();
  status.os->net_wg_throughput = {};
  std::map<std::string, PeerStatistics> metrics;
  std::vector<msg::TunnelPeerStatus> rows;
  for (const std::shared_ptr<Peer>& peer : peers) {
    const PeerStatistics counters = peer->Statistics();
    metrics[peer->Serial()] = counters;
    const LinkState link = CurrentPeerLinkState(*peer);
    msg::TunnelPeerStatus row;
    row.serial = peer->Serial();
    row.is_link_up = link.up;
    row.link_type = LinkTypeString(link.link_type);
    row.endpoint = link.endpoint;
    row.link_toggle_date = peer->LinkToggleTime();
    row.latency = peer->LinkLatency();
    if (last_metrics_ && interval > base::Duration::zero()) {
      PeerStatistics previous;
      if (auto it = last_metrics_->find(peer->Serial()); it != last_metrics_->end()) {
        previous = it->second;
      }
      row.throughput.rx_bps = ThroughputBps(previous.rx_bytes, counters.rx_bytes, interval);
      row.throughput.tx_bps = ThroughputBps(previous.tx_bytes, counters.tx_bytes, interval);
      status.os->net_wg_throughput.rx_bps += row.throughput.rx_bps;
      status.os->net_wg_throughput.tx_bps += row.throughput.tx_bps;
    }
    PublishPeerLinkObservation(row);
    rows.push_back(std::move(row));
  }
  last_metrics_time_ = now;
  last_metrics_ = std::move(metrics);
  status.tunnel_peers = std::move(rows);
}

void Component::PublishPeerLinkObservation(const msg::TunnelPeerStatus& row) {
  if (context().peer_observation_sink) {
    context().peer_observation_sink->UpdatePeerLinkObservation(PeerLinkObservationFromRow(row));
  }
  if (std::shared_ptr<datapath::Signaling> signaling = CurrentSignaling()) {
    if (row.is_link_up) {
      signaling->NotifyPeerReachable(row.serial);
    } else {
      signaling->NotifyPeerUnreachable(row.serial);
    }
  }
}

}  // namespace cv::component::wireguard
