// The tunnel component "WG" (logger "WG"). While started it owns everything the node's WireGuard
// tunnel needs: the node-wide Transport (relay client and ICE socket set), the in-tunnel stack,
// the tunnel Interface (adapter, engine, bind, UAPI listener) and the in-tunnel signaling
// service. It keeps the engine's peers equal to the controller's peers as the connectivity policy
// filters them, applies the controller's tunnel address, STUN servers and relay topology, reports
// its key, address and peers, and publishes the tunnel's state as the Context's Tunnel service.
// Its state "wg.json" holds the WireGuard private key.
//
// Threads: every operation runs on the component's loop, the only thread that changes its state
// and its peers. The Transport's callbacks run on the transport's threads: they read the
// signaling service and the interface through slots the loop fills, and hand work to the loop
// without waiting for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/datapath/signaling.h"
#include "pkg/datapath/transport.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/plattun/registry.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/wireguard/interface.h"
#include "pkg/runtime/component/wireguard/state.h"
#include "pkg/runtime/component/wireguard/tunnel_service.h"
#include "pkg/runtime/runshared/services/slot.h"

namespace cv::platstack {
class Stack;
}  // namespace cv::platstack

namespace cv::component::wireguard {

// The link watchdog's multiplier: a silent peer is down after 3 keepalive intervals.
inline constexpr std::uint32_t kLinkWatchdogMultiplier = 3;
// The stack's prefix of the node's own DNS service inside the tunnel.
inline constexpr std::string_view kTunnelDNSPrefix = "100.100.0.53/32";

// What the component builds its parts with; each absent one takes the real part.
struct Options {
  std::function<std::shared_ptr<datapath::Transport>(transport::IdentityConfig identity,
                                                     bool relay_only)>
      new_transport;
  std::function<base::Result<std::shared_ptr<Interface>>(
      const runshared::Context& context, std::shared_ptr<datapath::Transport> transport)>
      new_interface;
  std::function<base::Result<std::shared_ptr<platstack::Stack>>(int mtu, logging::Logger log)>
      new_stack;
  std::function<std::shared_ptr<datapath::Signaling>(const std::string& serial,
                                                     std::shared_ptr<datapath::Transport> transport,
                                                     std::shared_ptr<platstack::Stack> stack)>
      new_signaling;
  // The host network manager the ICE socket set follows; null: the platform's.
  std::shared_ptr<platnet::Manager> networking;
  std::shared_ptr<base::TimeSource> clock;  // null: the system clock
};

class Component final : public ComponentBase<wireguard::State>,
                        public std::enable_shared_from_this<Component> {
 public:
  ~Component() override;

  // cv::component::Component.
  void Cleanup() override;
  void GetReport(msg::Report& report) override;
  void GetStatus(msg::Status& status) override;
  void Reset() override;
  base::Error Setup() override;
  base::Error Start() override;
  void Stop() override;
  void Update(const msg::Request& request) override;

  // The Transport's interface filter: false for the tunnel's own and other virtual adapters.
  static bool UseInterfaceForICE(const std::string& name, const std::string& tunnel_name);

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);
  friend class ComponentTestPeer;

  Component(std::shared_ptr<runshared::Context> context, Options options);

  // lifecycle.cpp
  base::Error StartSteps(wireguard::State& working);
  void FailStart(const base::Error& err);
  void NotifyPeerLinksDownOnStop();
  void ConnectivityDrained(bool closed);
  datapath::TransportListenConfig ListenConfig(const wireguard::State& state);
  void SetTunnelState(std::string_view state, const std::string& interface_name,
                      const base::Prefix& address, const std::string& last_error);
  std::shared_ptr<TunnelServiceImpl> EnsureTunnelService();

  // peers.cpp
  bool HandlePeerUpdate(wireguard::State& state, const msg::Request& request);
  void HandleConnectivityChanged();
  std::pair<bool, bool> SyncResolvedPolicySnapshot(
      const connectivity::ResolvedPolicySnapshot& snapshot);
  bool SyncPolicyAllowedIPsFromSnapshot(const connectivity::ResolvedPolicySnapshot& snapshot);
  std::vector<msg::TunnelPeer> FilterDesiredPeers(const std::vector<msg::TunnelPeer>& peers) const;
  bool IsPeerDesired(const std::string& serial) const;
  std::vector<std::string> EffectiveAllowedIPsForPeer(const msg::TunnelPeer& peer) const;
  void ReconcileDesiredPeers();
  void ReconcilePolicyAllowedIPs();
  bool ApplyPolicyAllowedIPsToCurrentPeers();
  void StopPolicyAllowedIPsRetry();
  bool ShouldReapplyPeerWithAllowedIPs(const msg::TunnelPeer* applied,
                                       const std::vector<std::string>& allowed,
                                       const msg::TunnelPeer& peer) const;
  bool AddOrUpdatePeer(msg::TunnelPeer& peer, const cryptography::Key& own_public_key);
  bool AddOrUpdatePeerWithAllowedIPs(msg::TunnelPeer& peer, const std::vector<std::string>& allowed,
                                     const cryptography::Key& own_public_key);
  bool RemovePeer(const msg::TunnelPeer& peer);
  std::vector<msg::TunnelPeer> RestorePeers(const std::vector<msg::TunnelPeer>& peers,
                                            const cryptography::Key& own_public_key);
  std::vector<msg::TunnelPeer> VerifyPeers(const std::vector<msg::TunnelPeer>& peers) const;
  cryptography::Key ComputePresharedKey(const cryptography::Key& own_public_key,
                                        const cryptography::Key& peer_public_key) const;
  void SyncPeerObservations(const wireguard::State& state);

  // configuration.cpp
  bool HandleSTUNUpdate(wireguard::State& state, const msg::Request& request);
  bool HandleRelayUpdate(wireguard::State& state, const msg::Request& request);
  bool HandleInterfaceUpdate(wireguard::State& state, const msg::Request& request);
  base::Error ConfigureSTUN(const std::vector<std::string>& urls);
  base::Error ConfigureRelay(const msg::RelayTopology& topology);
  base::Result<cryptography::Signature> ConfigureInterface(const cryptography::KeyPair& key,
                                                           const std::string& address,
                                                           std::uint32_t multiplier);
  base::Result<std::pair<cryptography::KeyPair, cryptography::Signature>> GeneratePrivateKey();
  base::Result<cryptography::Signature> SignInterfaceAddress(const std::string& address);
  base::Error RebindDatapathSignaling(const std::string& address);
  base::Error UpsertDatapathSignalingPeer(const msg::TunnelPeer& peer);
  void UpdateSelectedRelayServersState(const std::vector<std::string>& hostnames);
  relay::Topology ImportRelayTopology(const msg::RelayTopology& topology) const;

  // report.cpp
  void PublishPeerLinkObservation(const msg::TunnelPeerStatus& row);
  std::shared_ptr<datapath::Signaling> CurrentSignaling() const { return shared_->signaling.Get(); }

  const Options options_;
  const std::shared_ptr<base::TimeSource> clock_;

  // Loop only.
  std::shared_ptr<datapath::Transport> transport_;
  std::shared_ptr<Interface> tunnel_interface_;
  std::shared_ptr<platstack::Stack> tunnel_stack_;
  plattun::LocalPacketEndpointRegistration tunnel_stack_registration_;
  std::shared_ptr<TunnelServiceImpl> tunnel_service_;
  bool preserve_tunnel_failure_ = false;
  Subscription<runshared::ConnectivityChangedEvent, runshared::ConnectivitySubscriberID>
      connectivity_events_;
  bool subscribed_ = false;
  std::optional<base::Time> last_metrics_time_;
  std::optional<std::map<std::string, PeerStatistics>> last_metrics_;
  std::vector<msg::TunnelPeer> available_peers_;
  bool policy_allowed_ips_dirty_ = false;
  std::shared_ptr<base::ClockTimer> policy_allowed_ips_retry_timer_;
  std::uint64_t retry_arming_ = 0;  // a firing counts only for the current arming

  // What the transport's callbacks may touch; the loop fills the slots.
  struct Shared {
    runshared::Slot<datapath::Signaling> signaling;
    runshared::Slot<Interface> tunnel_interface;
    std::atomic<bool> selected_relay_path_available{false};
    // From the start of Start to the start of Stop: work handed over later is dropped.
    std::atomic<bool> accepting_work{false};
    logging::Logger log;
  };
  static void HandleSelectedRelayPathAvailabilityChanged(Shared& shared, bool available);
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();

  mutable base::SharedMutex policy_allowed_ips_mu_;
  std::map<std::string, std::vector<std::string>> policy_allowed_ips_by_peer_id_
      GUARDED_BY(policy_allowed_ips_mu_);
  mutable base::SharedMutex desired_peer_ids_mu_;
  std::set<std::string> desired_peer_ids_ GUARDED_BY(desired_peer_ids_mu_);
};

// The URLs as the transport takes them: the first "://" becomes ":".
std::vector<std::string> ImportStunServers(const std::vector<std::string>& urls);

// Bits per second of a byte counter between two statuses interval apart; a counter lower than
// before (the peer was configured again) counts from 0.
std::uint64_t ThroughputBps(std::uint64_t previous, std::uint64_t current, base::Duration interval);

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        Options options = {});

// Registers "WG" after "Network", "Firewall" and "Connectivity".
base::Error Register(FactoryList& factories);

}  // namespace cv::component::wireguard
