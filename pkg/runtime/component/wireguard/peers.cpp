#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/runtime/component/wireguard/component.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::wireguard {

namespace {

constexpr base::Duration kPolicyAllowedIPsRetryDelay = std::chrono::seconds(1);
constexpr std::uint64_t kMaxPersistentKeepalive = 3;

const msg::TunnelPeer* FindPeer(const std::vector<msg::TunnelPeer>& peers,
                                const std::string& serial) {
  auto it = std::find_if(peers.begin(), peers.end(),
                         [&serial](const msg::TunnelPeer& p) { return p.serial == serial; });
  return it == peers.end() ? nullptr : &*it;
}

std::map<std::string, std::vector<std::string>> BuildPolicyAllowedIPsByPeerIDFromSnapshot(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  std::map<std::string, std::vector<std::string>> by_peer;
  if (snapshot.local_node_id.empty()) return by_peer;
  for (const connectivity::ResolvedPolicyRoute& route : snapshot.OperationalRoutes()) {
    if (route.src_node_id == snapshot.local_node_id && !route.dst_node_id.empty()) {
      for (const base::Prefix& p : route.dst_prefixes) {
        by_peer[route.dst_node_id].push_back(p.String());
      }
    }
    if (route.dst_node_id == snapshot.local_node_id && !route.src_node_id.empty()) {
      for (const base::Prefix& p : route.packet_src_prefixes) {
        by_peer[route.src_node_id].push_back(p.String());
      }
    }
  }
  for (auto& [id, prefixes] : by_peer) {
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  }
  return by_peer;
}

}  // namespace

std::pair<bool, bool> Component::SyncResolvedPolicySnapshot(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  std::set<std::string> desired;
  for (const connectivity::ResolvedPeer& peer : snapshot.peers) {
    if (peer.requirement.Any() && !peer.node_id.empty()) desired.insert(peer.node_id);
  }
  bool peers_changed = false;
  {
    base::MutexLock lock(desired_peer_ids_mu_);
    if (desired != desired_peer_ids_) {
      desired_peer_ids_ = std::move(desired);
      peers_changed = true;
      log().Debugf("Updated desired WireGuard peer set: peers={}", desired_peer_ids_.size());
    }
  }
  return {peers_changed, SyncPolicyAllowedIPsFromSnapshot(snapshot)};
}

bool Component::SyncPolicyAllowedIPsFromSnapshot(
    const connectivity::ResolvedPolicySnapshot& snapshot) {
  std::map<std::string, std::vector<std::string>> built =
      BuildPolicyAllowedIPsByPeerIDFromSnapshot(snapshot);
  base::MutexLock lock(policy_allowed_ips_mu_);
  if (built == policy_allowed_ips_by_peer_id_) return false;
  policy_allowed_ips_by_peer_id_ = std::move(built);
  log().Debugf("Updated policy AllowedIPs for {} peer(s)", policy_allowed_ips_by_peer_id_.size());
  return true;
}

std::vector<msg::TunnelPeer> Component::FilterDesiredPeers(
    const std::vector<msg::TunnelPeer>& peers) const {
  std::vector<msg::TunnelPeer> desired;
  for (const msg::TunnelPeer& peer : peers) {
    if (IsPeerDesired(peer.serial)) desired.push_back(peer);
  }
  return desired;
}

bool Component::IsPeerDesired(const std::string& serial) const {
  base::ReaderLock lock(desired_peer_ids_mu_);
  return desired_peer_ids_.contains(serial);
}

std::vector<std::string> Component::EffectiveAllowedIPsForPeer(const msg::TunnelPeer& peer) const {
  if (!peer.allowed_ips || peer.allowed_ips->empty()) return {};
  // The controller's first address is the peer's own; its further ones are not configured.
  std::vector<std::string> allowed{peer.allowed_ips->front()};
  base::ReaderLock lock(policy_allowed_ips_mu_);
  auto it = policy_allowed_ips_by_peer_id_.find(peer.serial);
  if (it == policy_allowed_ips_by_peer_id_.end()) return allowed;
  for (const std::string& prefix : it->second) {
    if (std::find(allowed.begin(), allowed.end(), prefix) == allowed.end()) {
      allowed.push_back(prefix);
    }
  }
  return allowed;
}

std::vector<msg::TunnelPeer> Component::VerifyPeers(
    const std::vector<msg::TunnelPeer>& peers) const {
  std::vector<msg::TunnelPeer> verified;
  const runshared::Registration& registration = context().registration();
  const std::string organization_id = registration.Organization().id;
  const cryptography::Key admin_key = registration.AdminKey().value_or(cryptography::Key());
  for (const msg::TunnelPeer& peer : peers) {
    if (!peer.public_key.Valid() || !peer.public_key_signature.Valid()) continue;
    const cryptography::OrganizationCipher cipher(organization_id, peer.serial, admin_key);
    base::Error err = cipher.VerifyWireGuardPublicKey(peer.public_key, peer.public_key_signature);
    if (!err) {
      verified.push_back(peer);
    } else if (context().system_cfg.skip_signature_check) {
      log().Warnf(
          "Tunnel peer {} has no/invalid public-key signature: {}; ignoring due to "
          "--skip-signature-check",
          peer.name, err);
      verified.push_back(peer);
    } else {
      log().Errorf("Tunnel peer {} has no/invalid public-key signature: {}", peer.name, err);
    }
  }
  return verified;
}

cryptography::Key Component::ComputePresharedKey(const cryptography::Key& own_public_key,
                                                 const cryptography::Key& peer_public_key) const {
  const cryptography::Key admin_key =
      context().registration().AdminKey().value_or(cryptography::Key());
  cryptography::KeyBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = own_public_key.Bytes()[i] ^ peer_public_key.Bytes()[i] ^ admin_key.Bytes()[i];
  }
  return cryptography::Key(bytes);
}

bool Component::HandlePeerUpdate(wireguard::State& state, const msg::Request& request) {
  if (!request.tunnel_peers) return false;
  const std::vector<msg::TunnelPeer> verified = VerifyPeers(*request.tunnel_peers);
  available_peers_ = verified;
  const std::vector<msg::TunnelPeer> desired = FilterDesiredPeers(verified);
  const cryptography::Key own_key = state.interface.private_key.PublicKey();
  bool changed = false;
  msg::TunnelPeers applied_now;
  for (const msg::TunnelPeer& peer : desired) {
    const msg::TunnelPeer* applied = FindPeer(state.peers, peer.serial);
    const std::vector<std::string> allowed = EffectiveAllowedIPsForPeer(peer);
    if (!ShouldReapplyPeerWithAllowedIPs(applied, allowed, peer)) {
      applied_now.push_back(peer);
      continue;
    }
    // The stored record keeps the controller's keepalive; the engine gets the applied one.
    msg::TunnelPeer configured = peer;
    if (AddOrUpdatePeerWithAllowedIPs(configured, allowed, own_key)) {
      changed = true;
      applied_now.push_back(peer);
    } else if (applied != nullptr) {
      // The engine was rolled back to the applied record, which stays what is reported.
      applied_now.push_back(*applied);
    }
  }
  for (const msg::TunnelPeer& applied : state.peers) {
    if (FindPeer(desired, applied.serial) != nullptr) continue;
    if (RemovePeer(applied)) {
      changed = true;
    } else {
      applied_now.push_back(applied);  // still in the engine
    }
  }
  if (changed) state.peers = std::move(applied_now);
  return changed;
}

bool Component::ShouldReapplyPeerWithAllowedIPs(const msg::TunnelPeer* applied,
                                                const std::vector<std::string>& allowed,
                                                const msg::TunnelPeer& peer) const {
  if (applied == nullptr || !(*applied == peer)) return true;
  if (!tunnel_interface_) return false;
  std::shared_ptr<Peer> engine_peer = tunnel_interface_->Registry()->GetBySerial(peer.serial);
  if (!engine_peer) return true;
  return engine_peer->AllowedIPs() != allowed;
}

bool Component::AddOrUpdatePeer(msg::TunnelPeer& peer, const cryptography::Key& own_public_key) {
  return AddOrUpdatePeerWithAllowedIPs(peer, EffectiveAllowedIPsForPeer(peer), own_public_key);
}

bool Component::AddOrUpdatePeerWithAllowedIPs(msg::TunnelPeer& peer,
                                              const std::vector<std::string>& allowed,
                                              const cryptography::Key& own_public_key) {
  if (!tunnel_interface_) {
    log().Error("Tunnel interface not initialized");
    return false;
  }
  if (!transport_) {
    log().Error("transport not initialized");
    return false;
  }
  const std::string name = peer.name.empty() ? peer.serial : peer.name;
  const cryptography::Key preshared = ComputePresharedKey(own_public_key, peer.public_key);
  if (peer.persistent_keepalive == 0 || peer.persistent_keepalive > kMaxPersistentKeepalive) {
    peer.persistent_keepalive = kMaxPersistentKeepalive;
  }
  std::vector<std::string> hostnames;
  for (const msg::RelayServer& server : peer.relay_servers) {
    if (server.hostname.empty()) continue;
    if (std::find(hostnames.begin(), hostnames.end(), server.hostname) != hostnames.end()) continue;
    hostnames.push_back(server.hostname);
  }
  if (base::Error err = transport_->SetPeerRelayServers(peer.serial, hostnames)) {
    log().Errorf("Error configuring relay servers for peer {}: {}", peer.serial, err);
    return false;
  }
  PeerConfig config{
      .serial = peer.serial,
      .name = name,
      .public_key = peer.public_key,
      .preshared_key = preshared,
      .allowed_ips = allowed,
      .persistent_keepalive = peer.persistent_keepalive,
  };
  if (base::Error err = tunnel_interface_->AddOrUpdatePeer(config)) {
    log().Errorf("Error adding/updating peer {}, serial {}, public key {}: {}", peer.name,
                 peer.serial, peer.public_key.Base64(), err);
    return false;
  }
  if (base::Error err = UpsertDatapathSignalingPeer(peer)) {
    log().Warnf("Error updating ICE signaling peer {}: {}", peer.serial, err);
  }
  return true;
}

bool Component::RemovePeer(const msg::TunnelPeer& peer) {
  if (!tunnel_interface_) {
    log().Error("Tunnel interface not initialized");
    return false;
  }
  if (base::Error err = tunnel_interface_->RemovePeer(peer.serial)) {
    log().Errorf("Error removing peer {}, serial {}, public key {}: {}", peer.name, peer.serial,
                 peer.public_key.Base64(), err);
    return false;
  }
  if (transport_) {
    if (base::Error err = transport_->SetPeerRelayServers(peer.serial, {})) {
      log().Errorf("Error clearing relay servers for removed peer {}: {}", peer.serial, err);
    }
  }
  if (std::shared_ptr<datapath::Signaling> signaling = CurrentSignaling()) {
    signaling->RemovePeer(peer.serial);
  }
  if (context().peer_observation_sink) {
    context().peer_observation_sink->RemovePeerObservation(peer.serial);
  }
  return true;
}

std::vector<msg::TunnelPeer> Component::RestorePeers(const std::vector<msg::TunnelPeer>& peers,
                                                     const cryptography::Key& own_public_key) {
  std::vector<msg::TunnelPeer> restored;
  for (const msg::TunnelPeer& peer : peers) {
    msg::TunnelPeer copy = peer;
    if (AddOrUpdatePeer(copy, own_public_key)) restored.push_back(std::move(copy));
  }
  return restored;
}

void Component::HandleConnectivityChanged() {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return;
  auto [peers_changed, allowed_ips_changed] =
      SyncResolvedPolicySnapshot(connectivity->GetResolvedPolicySnapshot());
  if (allowed_ips_changed) policy_allowed_ips_dirty_ = true;
  if (peers_changed) ReconcileDesiredPeers();
  ReconcilePolicyAllowedIPs();
}

void Component::ReconcileDesiredPeers() {
  wireguard::State state = State();
  const cryptography::Key own_key = state.interface.private_key.PublicKey();
  bool changed = false;
  for (const msg::TunnelPeer& peer : FilterDesiredPeers(available_peers_)) {
    if (FindPeer(state.peers, peer.serial) != nullptr) continue;
    msg::TunnelPeer copy = peer;
    if (AddOrUpdatePeerWithAllowedIPs(copy, EffectiveAllowedIPsForPeer(peer), own_key)) {
      state.peers.push_back(std::move(copy));
      changed = true;
    }
  }
  msg::TunnelPeers kept;
  for (const msg::TunnelPeer& peer : state.peers) {
    if (IsPeerDesired(peer.serial)) {
      kept.push_back(peer);
      continue;
    }
    if (!tunnel_interface_ || !tunnel_interface_->Registry()->GetBySerial(peer.serial)) {
      changed = true;
      continue;
    }
    if (RemovePeer(peer)) {
      changed = true;
    } else {
      kept.push_back(peer);
    }
  }
  if (!changed) return;
  state.peers = std::move(kept);
  SetState(state);
  SyncPeerObservations(state);
}

void Component::ReconcilePolicyAllowedIPs() {
  if (!policy_allowed_ips_dirty_) return;
  if (ApplyPolicyAllowedIPsToCurrentPeers()) {
    policy_allowed_ips_dirty_ = false;
    StopPolicyAllowedIPsRetry();
    return;
  }
  if (policy_allowed_ips_retry_timer_) return;
  const std::uint64_t arming = ++retry_arming_;
  std::weak_ptr<Component> weak = weak_from_this();
  policy_allowed_ips_retry_timer_ = clock_->AfterFunc(kPolicyAllowedIPsRetryDelay, [weak, arming] {
    std::shared_ptr<Component> self = weak.lock();
    if (!self) return;
    Component* component = self.get();
    self->Post([component, arming] {
      if (arming != component->retry_arming_) return;  // stopped or re-armed meanwhile
      component->policy_allowed_ips_retry_timer_ = nullptr;
      component->ReconcilePolicyAllowedIPs();
    });
  });
}

bool Component::ApplyPolicyAllowedIPsToCurrentPeers() {
  const wireguard::State state = State();
  if (state.peers.empty()) return true;
  if (!tunnel_interface_ || !transport_) {
    log().Error("Cannot apply policy AllowedIPs before the tunnel is ready");
    return false;
  }
  if (!state.interface.private_key.Valid()) {
    log().Error("Cannot apply policy AllowedIPs without a valid interface key");
    return false;
  }
  const cryptography::Key own_key = state.interface.private_key.PublicKey();
  bool all = true;
  for (const msg::TunnelPeer& peer : FilterDesiredPeers(state.peers)) {
    const std::vector<std::string> allowed = EffectiveAllowedIPsForPeer(peer);
    if (!ShouldReapplyPeerWithAllowedIPs(&peer, allowed, peer)) continue;
    msg::TunnelPeer copy = peer;
    all &= AddOrUpdatePeerWithAllowedIPs(copy, allowed, own_key);
  }
  return all;
}

void Component::StopPolicyAllowedIPsRetry() {
  ++retry_arming_;
  if (policy_allowed_ips_retry_timer_) policy_allowed_ips_retry_timer_->Stop();
  policy_allowed_ips_retry_timer_ = nullptr;
}

void Component::SyncPeerObservations(const wireguard::State& state) {
  if (context().peer_observation_sink) {
    context().peer_observation_sink->ReplacePeerConfigurations(PeerConfigurationsFromState(state));
  }
}

}  // namespace cv::component::wireguard
