#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cryptography/tls_certificate.h"
#include "pkg/ice/signaling/stack_transport.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/runtime/component/wireguard/component.h"
#include "pkg/runtime/component/wireguard/relay_client.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::wireguard {

namespace {

constexpr std::string_view kSkippedInterfacePrefixes[] = {"docker", "corva", "tun", "utun", "wg"};

std::shared_ptr<datapath::Transport> NewRealTransport(transport::IdentityConfig identity,
                                                      bool relay_only) {
  datapath::TransportOptions options;
  options.new_relay_client = NewRelayClient;
  return datapath::Transport::New(std::move(identity), relay_only, std::move(options));
}

}  // namespace

bool Component::UseInterfaceForICE(const std::string& name, const std::string& tunnel_name) {
  for (std::string_view prefix : kSkippedInterfacePrefixes) {
    if (name.starts_with(prefix)) return false;
  }
  return name != tunnel_name;
}

Component::Component(std::shared_ptr<runshared::Context> context, Options options)
    : ComponentBase(std::move(context), "WG", "WG", wireguard::State{}),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::SystemClock()) {
  shared_->log = log();
  tunnel_service_ = std::make_shared<TunnelServiceImpl>(clock_);
}

// A component dropped while started leaves no adapter, peer or transport behind.
Component::~Component() {
  if (transport_ || tunnel_interface_ || tunnel_stack_) Stop();
}

std::shared_ptr<TunnelServiceImpl> Component::EnsureTunnelService() {
  if (!tunnel_service_) tunnel_service_ = std::make_shared<TunnelServiceImpl>(clock_);
  return tunnel_service_;
}

void Component::SetTunnelState(std::string_view state, const std::string& interface_name,
                               const base::Prefix& address, const std::string& last_error) {
  EnsureTunnelService()->SetState(state, interface_name, address, last_error);
}

base::Error Component::Setup() {
  if (!context().tunnel.TryFill(EnsureTunnelService())) {
    return base::Error::New("tunnel service is already installed");
  }
  return {};
}

void Component::Cleanup() {
  if (!tunnel_service_) return;
  context().tunnel.ClearIfMine(tunnel_service_);
  tunnel_service_->Close();
}

void Component::Reset() {
  preserve_tunnel_failure_ = false;
  SetTunnelState(runshared::kTunnelStateDown, "", {}, "");
}

base::Error Component::Start() {
  const runshared::TunnelSnapshot snapshot = EnsureTunnelService()->GetTunnelSnapshot();
  preserve_tunnel_failure_ = false;
  SetTunnelState(runshared::kTunnelStateStarting, "", snapshot.address, "");
  shared_->accepting_work = true;
  wireguard::State working;
  if (base::Error err = StartSteps(working)) {
    FailStart(err);
    return err;
  }
  SetState(working);
  SyncPeerObservations(working);
  return {};
}

base::Error Component::StartSteps(wireguard::State& working) {
  const system::SystemCfg& cfg = context().system_cfg;
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) return base::Error::New("connectivity service is unavailable");
  auto [id, events] = connectivity->Subscribe(true);
  if (!events->Recv()) {
    connectivity->Unsubscribe(id);
    return base::Error::New("connectivity snapshot subscription closed before initial event");
  }
  connectivity_events_.id = id;
  connectivity_events_.events = events;
  subscribed_ = true;
  WatchSubscription(weak_from_this(), connectivity_events_, &Component::ConnectivityDrained);

  working = LoadState();
  if (!working.interface.private_key.Valid()) {
    log().Info("Generating private key");
    base::Result<std::pair<cryptography::KeyPair, cryptography::Signature>> generated =
        GeneratePrivateKey();
    if (!generated.ok()) return base::Errorf("error generating private key: {}", generated.error());
    working.interface.private_key = generated->first;
    working.interface.public_key_signature = generated->second;
  }

  const std::uint16_t port =
      context().runtime_cfg.port != 0 ? context().runtime_cfg.port : cfg.port;
  transport::IdentityConfig identity{
      .serial = context().manifest.serial,
      .node_certificate = nullptr,
      .user_agent = "corvad/" + cfg.version,
  };
  if (context().node_certificate) {
    identity.node_certificate = std::make_shared<const cryptography::TLSCertificate>(
        cryptography::TLSCertificate{context().node_certificate});
  }
  std::shared_ptr<datapath::Transport> transport =
      options_.new_transport ? options_.new_transport(std::move(identity), cfg.relay_only)
                             : NewRealTransport(std::move(identity), cfg.relay_only);
  datapath::TransportListenConfig listen = ListenConfig(working);
  listen.port = port;
  if (base::Error err = transport->Listen(std::move(listen))) {
    return base::Errorf("error listening on port {}: {}", port, err);
  }
  transport_ = transport;

  base::Result<std::shared_ptr<platstack::Stack>> stack =
      options_.new_stack ? options_.new_stack(cfg.tunnel_mtu, log())
                         : platstack::New(cfg.tunnel_mtu, log());
  if (!stack.ok()) return base::Errorf("error creating local tunnel stack: {}", stack.error());
  if (base::Error err = (*stack)->SetLocalPrefixes({base::MustParsePrefix(kTunnelDNSPrefix)})) {
    (*stack)->Close().IgnoreError();  // the prefixes' error is the one to report
    return base::Errorf("error setting initial tunnel stack prefixes: {}", err);
  }
  tunnel_stack_ = *stack;
  // Before the adapter exists: the tunnel device takes its snapshot of endpoints when it is made.
  tunnel_stack_registration_ = plattun::RegisterLocalPacketEndpoint(tunnel_stack_);
  context().tunnel_stack.Fill(tunnel_stack_);

  base::Result<std::shared_ptr<Interface>> made =
      options_.new_interface ? options_.new_interface(context(), transport_)
                             : NewInterface(context(), transport_);
  if (!made.ok()) {
    tunnel_stack_registration_.Unregister();
    tunnel_stack_registration_.id = 0;
    context().tunnel_stack.ClearIfMine(tunnel_stack_);
    tunnel_stack_->Close().IgnoreError();  // the interface's error is the one to report
    tunnel_stack_ = nullptr;
    return base::Errorf("error creating tunnel interface: {}", made.error());
  }
  tunnel_interface_ = *made;
  shared_->tunnel_interface.Fill(tunnel_interface_);
  const runshared::TunnelSnapshot snapshot = tunnel_service_->GetTunnelSnapshot();
  SetTunnelState(runshared::kTunnelStateWaitingForAddress, tunnel_interface_->Name(),
                 snapshot.address, "");

  if (cfg.relay_only) {
    log().Info(
        "Running in relay-only mode, skipping ICE negotiation and using relay fallback path only");
  } else {
    std::shared_ptr<datapath::Signaling> signaling =
        options_.new_signaling
            ? options_.new_signaling(context().manifest.serial, transport_, tunnel_stack_)
            : std::make_shared<datapath::Signaling>(datapath::NewSignaling(
                  context().manifest.serial, transport_, std::nullopt,
                  std::make_shared<signaling::StackTCPTransport>(tunnel_stack_)));
    shared_->signaling.Fill(signaling);
    signaling->HandleLocalCandidateDeltas(transport_->GetLocalCandidateDeltasSnapshot());
  }

  // Both results only matter to later changes.
  (void)SyncResolvedPolicySnapshot(connectivity->GetResolvedPolicySnapshot());
  const cryptography::Key own_key = working.interface.private_key.PublicKey();
  std::vector<msg::TunnelPeer> restored = RestorePeers(FilterDesiredPeers(working.peers), own_key);
  working.peers = msg::TunnelPeers(restored.begin(), restored.end());

  if (!working.interface.address.empty()) {
    base::Result<cryptography::Signature> signed_address = ConfigureInterface(
        working.interface.private_key, working.interface.address, kLinkWatchdogMultiplier);
    if (!signed_address.ok()) {
      return base::Errorf("error configuring tunnel interface: {}", signed_address.error());
    }
  }
  if (shared_->selected_relay_path_available) {
    HandleSelectedRelayPathAvailabilityChanged(*shared_, true);
  }
  return {};
}

void Component::FailStart(const base::Error& err) {
  preserve_tunnel_failure_ = true;
  const runshared::TunnelSnapshot snapshot = EnsureTunnelService()->GetTunnelSnapshot();
  SetTunnelState(runshared::kTunnelStateFailed, snapshot.interface_name, snapshot.address,
                 err ? err.Message() : std::string("tunnel startup failed"));
  Stop();
}

datapath::TransportListenConfig Component::ListenConfig(const wireguard::State& state) {
  const system::SystemCfg& cfg = context().system_cfg;
  datapath::TransportListenConfig listen;
  listen.tunnel_mtu = cfg.tunnel_mtu;
  listen.networking = options_.networking ? options_.networking : platform::NetworkManager();
  listen.interface_filter = [tunnel_name = cfg.interface_name](const std::string& name) {
    return UseInterfaceForICE(name, tunnel_name);
  };
  listen.stun_server_urls =
      ImportStunServers(state.stun.server_urls.value_or(std::vector<std::string>{}));
  listen.relay_topology = ImportRelayTopology(state.relay.topology);
  std::shared_ptr<Shared> shared = shared_;
  listen.on_local_candidate_delta = [shared](datapath::Transport&,
                                             const std::vector<ice::LocalCandidateDelta>& deltas) {
    if (std::shared_ptr<datapath::Signaling> signaling = shared->signaling.Get()) {
      signaling->HandleLocalCandidateDeltas(deltas);
    }
  };
  std::weak_ptr<Component> weak = weak_from_this();
  listen.on_selected_relay_servers_changed =
      [shared, weak](datapath::Transport&, const std::vector<std::string>& hostnames) {
        if (!shared->accepting_work) return;
        if (std::shared_ptr<datapath::Signaling> signaling = shared->signaling.Get()) {
          signaling->RequestRestartAll();
        }
        // Handed over without waiting: Stop, on the loop, may be waiting for this very thread.
        if (std::shared_ptr<Component> self = weak.lock()) {
          Component* component = self.get();
          self->Post([component, hostnames] {
            if (component->shared_->accepting_work) {
              component->UpdateSelectedRelayServersState(hostnames);
            }
          });
        }
      };
  listen.on_selected_relay_path_availability_changed = [shared](datapath::Transport&,
                                                                bool available) {
    HandleSelectedRelayPathAvailabilityChanged(*shared, available);
  };
  return listen;
}

void Component::ConnectivityDrained(bool closed) {
  if (closed) {
    UnwatchSubscription(connectivity_events_);
    subscribed_ = false;
    return;
  }
  HandleConnectivityChanged();
}

void Component::Stop() {
  const runshared::TunnelSnapshot snapshot = EnsureTunnelService()->GetTunnelSnapshot();
  shared_->accepting_work = false;
  const bool preserved =
      preserve_tunnel_failure_ && snapshot.state == runshared::kTunnelStateFailed;
  if (!preserved) {
    SetTunnelState(runshared::kTunnelStateStopping, snapshot.interface_name, snapshot.address, "");
  }
  StopPolicyAllowedIPsRetry();
  policy_allowed_ips_dirty_ = false;
  NotifyPeerLinksDownOnStop();
  if (std::shared_ptr<datapath::Signaling> signaling = shared_->signaling.Get()) {
    shared_->signaling.ClearIfMine(signaling);
    signaling->Close();
  }
  tunnel_stack_registration_.Unregister();
  tunnel_stack_registration_.id = 0;
  if (tunnel_stack_) {
    tunnel_stack_->Close().IgnoreError();  // closing only logs what fails
    context().tunnel_stack.ClearIfMine(tunnel_stack_);
    tunnel_stack_ = nullptr;
  }
  if (tunnel_interface_) {
    shared_->tunnel_interface.ClearIfMine(tunnel_interface_);
    tunnel_interface_->Close();
    tunnel_interface_ = nullptr;
  }
  if (transport_) {
    transport_->Close().IgnoreError();  // a transport closed by a failed start says "not open"
    transport_ = nullptr;
  }
  if (subscribed_) {
    if (std::shared_ptr<runshared::ConnectivityService> connectivity =
            context().connectivity.Get()) {
      connectivity->Unsubscribe(connectivity_events_.id);
    }
    UnwatchSubscription(connectivity_events_);
    subscribed_ = false;
  }
  last_metrics_time_.reset();
  last_metrics_.reset();
  available_peers_.clear();
  if (!preserved) SetTunnelState(runshared::kTunnelStateDown, "", snapshot.address, "");
}

void Component::NotifyPeerLinksDownOnStop() {
  if (!tunnel_interface_) return;
  if (const std::shared_ptr<runshared::PeerObservationWriter>& sink =
          context().peer_observation_sink) {
    sink->MarkAllPeerLinksDown(clock_->Now());
  }
  std::shared_ptr<datapath::Signaling> signaling = shared_->signaling.Get();
  if (!signaling) return;
  std::vector<std::shared_ptr<Peer>> peers = tunnel_interface_->Registry()->Peers();
  SortPeersBySerial(peers);
  for (const std::shared_ptr<Peer>& peer : peers) signaling->NotifyPeerUnreachable(peer->Serial());
}

void Component::Update(const msg::Request& request) {
  wireguard::State state = State();
  bool changed = HandleSTUNUpdate(state, request);
  changed |= HandleRelayUpdate(state, request);
  changed |= HandleInterfaceUpdate(state, request);
  const bool peers_changed = HandlePeerUpdate(state, request);
  if (peers_changed) SyncPeerObservations(state);
  if (changed || peers_changed) SetState(state);
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        Options options) {
  return MakeComponent<Component>(std::move(context), std::move(options));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("WG", {"Network", "Firewall", "Connectivity"},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::wireguard
