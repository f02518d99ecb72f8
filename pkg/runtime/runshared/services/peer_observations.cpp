#include "pkg/runtime/runshared/services/peer_observations.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "logging/level.h"

namespace cv::runshared {
namespace {

bool IsDownAndEmpty(const PeerObservation& p) {
  return p.link_state == connectivity::kPeerLinkStateDown && p.link_type.empty() &&
         p.endpoint.empty() && p.latency == base::Duration::zero() &&
         p.throughput == connectivity::PeerThroughput{};
}

}  // namespace

PeerObservationStore::PeerObservationStore(logging::Logger log) : log_(std::move(log)) {}

PeerObservationSnapshot PeerObservationStore::GetPeerObservationSnapshot() const {
  base::ReaderLock lock(mu_);
  PeerObservationSnapshot snapshot;
  snapshot.generation = generation_;
  snapshot.peers.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) snapshot.peers.push_back(peer);  // map order: by id
  return snapshot;
}

std::pair<PeerObservationSubscriberID, base::ChanPtr<PeerObservationChangedEvent>>
PeerObservationStore::SubscribePeerObservations(bool initial) {
  base::MutexLock lock(mu_);
  return subscribers_.Subscribe(initial);
}

void PeerObservationStore::UnsubscribePeerObservations(PeerObservationSubscriberID id) {
  base::MutexLock lock(mu_);
  subscribers_.Unsubscribe(id);
}

void PeerObservationStore::ReplacePeerConfigurations(const std::vector<PeerConfiguration>& peers) {
  base::MutexLock lock(mu_);
  std::map<std::string, PeerObservation> next;
  for (const PeerConfiguration& config : peers) {
    if (config.node_id.empty()) continue;
    PeerObservation entry;
    if (auto it = peers_.find(config.node_id); it != peers_.end()) entry = it->second;
    entry.node_id = config.node_id;
    entry.name = config.name;
    entry.address = config.address;
    entry.online_state = config.online_state;
    entry.tunnel_configured = true;
    if (entry.link_state.empty()) entry.link_state = connectivity::kPeerLinkStateUnknown;
    next[config.node_id] = std::move(entry);
  }
  if (next == peers_) return;
  peers_ = std::move(next);
  PublishLocked();
}

void PeerObservationStore::UpdatePeerLinkObservation(const PeerLinkObservation& observation) {
  if (observation.node_id.empty()) return;
  base::MutexLock lock(mu_);
  auto it = peers_.find(observation.node_id);
  PeerObservation entry = it != peers_.end() ? it->second : PeerObservation{};
  entry.node_id = observation.node_id;
  const bool known = observation.link_state == connectivity::kPeerLinkStateUp ||
                     observation.link_state == connectivity::kPeerLinkStateDown;
  entry.link_state = known ? observation.link_state : connectivity::kPeerLinkStateUnknown;
  entry.link_type = observation.link_type;
  entry.endpoint = observation.endpoint;
  entry.latency = observation.latency;
  entry.throughput = observation.throughput;
  entry.link_toggle_time = observation.link_toggle_time;
  if (it != peers_.end() && it->second == entry) return;
  peers_[observation.node_id] = std::move(entry);
  PublishLocked();
}

void PeerObservationStore::RemovePeerObservation(const std::string& node_id) {
  if (node_id.empty()) return;
  base::MutexLock lock(mu_);
  if (peers_.erase(node_id) == 0) return;
  PublishLocked();
}

void PeerObservationStore::MarkAllPeerLinksDown(base::Time at) {
  base::MutexLock lock(mu_);
  bool changed = false;
  for (auto& [id, peer] : peers_) {
    if (IsDownAndEmpty(peer)) continue;
    if (peer.link_state != connectivity::kPeerLinkStateDown) peer.link_toggle_time = at;
    peer.link_state = connectivity::kPeerLinkStateDown;
    peer.link_type.clear();
    peer.endpoint.clear();
    peer.latency = base::Duration::zero();
    peer.throughput = {};
    changed = true;
  }
  if (changed) PublishLocked();
}

void PeerObservationStore::PublishLocked() {
  ++generation_;
  const SignalCounts counts = subscribers_.Signal(PeerObservationChangedEvent{});
  if (log_.CurrLevel() > logging::kTraceLevel) return;
  std::size_t configured = 0, up = 0, down = 0, unknown = 0;
  for (const auto& [id, peer] : peers_) {
    if (peer.tunnel_configured) ++configured;
    if (peer.link_state == connectivity::kPeerLinkStateUp) {
      ++up;
    } else if (peer.link_state == connectivity::kPeerLinkStateDown) {
      ++down;
    } else {
      ++unknown;
    }
  }
  log_.Tracef(
      "Published PeerObservationChanged notification: generation={} peers={} configured={} "
      "linkUp={} linkDown={} linkUnknown={} subscribers={} enqueued={} coalesced={}",
      generation_, peers_.size(), configured, up, down, unknown, counts.subscribers,
      counts.enqueued, counts.coalesced);
}

}  // namespace cv::runshared
