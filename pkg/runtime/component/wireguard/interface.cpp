#include "pkg/runtime/component/wireguard/interface.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/context.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "pkg/platform/platform.h"
#include "pkg/runtime/component/wireguard/address.h"
#include "pkg/runtime/runshared/context.h"
#include "wireguard/control/client.h"
#include "wireguard/device/uapi_text.h"

namespace cv::component::wireguard {

namespace device = ::cv::wireguard::device;
namespace wgtypes = ::cv::wireguard::wgtypes;

namespace {

constexpr auto kCloseSettleTime = std::chrono::seconds(1);

device::NoisePublicKey EngineKey(const cryptography::Key& key) {
  device::NoisePublicKey engine{};
  std::copy(key.Bytes().begin(), key.Bytes().end(), engine.begin());
  return engine;
}

wgtypes::Key ControlKey(const cryptography::Key& key) {
  wgtypes::Key control;
  std::copy(key.Bytes().begin(), key.Bytes().end(), control.bytes().begin());
  return control;
}

// The engine's lines: chatter at trace level, failures at error level, keys never. Chatter comes
// with every timer of every peer, so it is not even formatted while trace is off.
device::Logger EngineLogger(const logging::Logger& log) {
  return device::Logger{
      device::LogFunction([log](std::string_view line) { log.Trace(device::RedactUAPILine(line)); },
                          [log] { return log.Passes(logging::kTraceLevel); }),
      device::LogFunction(
          [log](std::string_view line) { log.Error(device::RedactUAPILine(line)); }),
  };
}

}  // namespace

std::string FormatAllowedIPs(const std::vector<wgtypes::IPNet>& networks) {
  if (networks.empty()) return "<empty>";
  std::vector<std::string> texts;
  texts.reserve(networks.size());
  for (const wgtypes::IPNet& net : networks) texts.push_back(net.String());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

Interface::Interface(InterfaceParts parts)
    : name_(std::move(parts.name)),
      port_(parts.port),
      own_serial_(std::move(parts.own_serial)),
      transport_(std::move(parts.transport)),
      tun_device_(std::move(parts.tun_device)),
      device_(std::move(parts.device)),
      uapi_(std::move(parts.uapi)),
      registry_(parts.registry ? std::move(parts.registry) : std::make_shared<PeerRegistry>()),
      bind_(parts.bind ? std::move(parts.bind)
                       : Bind::New(port_, registry_, logging::NewLogger("WG"))),
      set_address_(std::move(parts.set_address)),
      configure_device_(std::move(parts.configure_device)),
      read_device_(std::move(parts.read_device)),
      clock_(parts.clock ? std::move(parts.clock) : base::SystemClock()),
      log_(logging::NewLogger("WG")) {
  if (device_) {
    // Not owning: the device outlives the reader, which Close ends first.
    base::ChanPtr<device::PeerEvent> events(std::shared_ptr<void>(), &device_->PeerEvents());
    peer_events_ = std::make_unique<base::OnDemandReader<device::PeerEvent>>(
        "wg-peer-events", std::move(events),
        [this](const device::PeerEvent& event) { HandlePeerEvent(event); });
  }
  if (uapi_) {
    uapi_server_ = std::make_unique<UAPIServer>(
        uapi_,
        [device = device_.get()](const std::shared_ptr<::cv::wireguard::ipc::UAPIConn>& conn) {
          device->IpcHandle(conn);
        },
        log_);
  }
}

Interface::~Interface() { Close(); }

void Interface::Close() {
  std::call_once(close_once_, [this] {
    log_.Debug("Closing tunnel interface");
    if (peer_events_) peer_events_->Close();
    RemoveAllPeers();
    // The listener removes its own socket; the socket folder is shared and stays.
    if (uapi_server_) uapi_server_->Close();
    if (device_) device_->Close();
    if (tun_device_) tun_device_->Close().IgnoreError();  // a second close is harmless
    if (device_) {
      // Lets the adapter's removal settle before a next interface takes its name.
      std::this_thread::sleep_for(kCloseSettleTime);
    }
    log_.Debug("Closed tunnel interface");
  });
}

base::Error Interface::Configure(const InterfaceConfig& config) {
  base::Result<wgtypes::Key> key = wgtypes::ParseKey(config.key_pair.PrivateKey().Base64());
  if (!key.ok() || !config.key_pair.Valid()) {
    return base::Errorf("invalid private key: {}",
                        key.ok() ? std::string("no private key") : key.error().Message());
  }
  base::Result<base::Prefix> prefix = base::ParsePrefix(config.address);
  if (!prefix.ok()) {
    return base::Errorf("invalid interface address: {}: {}", config.address, prefix.error());
  }
  if (base::Error err = SetAddress(*prefix)) return base::Errorf("error setting address: {}", err);
  wgtypes::Config change;
  change.private_key = *key;
  change.listen_port = port_ + 1000;
  change.firewall_mark = 0;
  if (base::Error err = ConfigureTransaction(change)) {
    return base::Errorf("error configuring interface {}: {}", name_, err);
  }
  key_pair_ = config.key_pair;
  return {};
}

base::Error Interface::SetAddress(const base::Prefix& prefix) {
  if (set_address_) return set_address_(name_, prefix);
  auto* luid = dynamic_cast<plattun::LUIDProvider*>(tun_device_.get());
  if (luid == nullptr) return base::Error::New("tunnel device does not expose windows LUID");
  return SetAdapterAddress(luid->LUID(), prefix);
}

base::Error Interface::ConfigureTransaction(const wgtypes::Config& config) {
  if (configure_device_) return configure_device_(config);
  std::unique_ptr<::cv::wireguard::control::Client> client = ::cv::wireguard::control::New();
  base::Result<wgtypes::Device> found = client->Device(name_);
  if (!found.ok()) {
    client->Close().IgnoreError();  // the read's error is the one to report
    return found.error();
  }
  base::Error err = client->ConfigureDevice(name_, config);
  client->Close().IgnoreError();  // closing a finished client only frees it
  return err;
}

base::Error Interface::AddOrUpdatePeer(const PeerConfig& config) {
  std::shared_ptr<Peer> peer = registry_->GetBySerial(config.serial);
  const bool created = !peer;
  if (peer) {
    log_.Debugf("Updating peer {}", config.name);
  } else {
    log_.Infof("Adding peer {}: {}", config.name, BracketedList(config.allowed_ips));
    std::weak_ptr<Bind> bind = bind_;
    PeerEnvironment env{
        .receiver_for_endpoint =
            [bind](std::shared_ptr<Endpoint> endpoint) -> transport::PacketBatchReceiver {
          if (std::shared_ptr<Bind> b = bind.lock()) {
            return b->PacketReceiverForEndpoint(std::move(endpoint));
          }
          return {};
        },
        .transport = transport_,
        .own_serial = own_serial_,
        .latency = [this](const cryptography::Key& key) { return PeerLatency(key); },
        .trigger_latency_probe =
            [this](const cryptography::Key& key) { return TriggerLatencyProbe(key); },
        .clock = clock_,
    };
    base::Result<std::shared_ptr<Peer>> made = Peer::New(env, config);
    if (!made.ok()) return base::Errorf("error creating peer: {}", made.error());
    peer = *std::move(made);
    // Before the engine hears of it: the engine resolves the endpoint through the registry.
    registry_->Add(peer);
  }
  const PeerConfig saved = peer->Config();
  const bool key_changed = !created && !(saved.public_key == config.public_key);
  if (key_changed) CV_RETURN_IF_ERROR(ConfigureRemovePeerByPublicKey(saved.public_key));
  peer->Update(config);
  if (key_changed) registry_->UpdatePublicKey(peer, saved.public_key, config.public_key);
  base::Error err = ConfigureAddOrUpdatePeer(*peer);
  if (!err) return {};
  if (created) {
    registry_->Remove(peer);
    peer->Close();
    return err;
  }
  // The peer goes back to what it was, the engine too when its key had to go.
  peer->Update(saved);
  if (!key_changed) return err;
  registry_->UpdatePublicKey(peer, config.public_key, saved.public_key);
  if (base::Error again = ConfigureAddOrUpdatePeer(*peer)) {
    return base::Errorf("{} (rollback failed: {})", err, again.Message());
  }
  return err;
}

base::Error Interface::ConfigureAddOrUpdatePeer(const Peer& peer) {
  const PeerConfig config = peer.Config();
  wgtypes::PeerConfig entry;
  entry.public_key = ControlKey(config.public_key);
  if (config.preshared_key) entry.preshared_key = ControlKey(*config.preshared_key);
  entry.endpoint = peer.GetEndpoint()->AddrPort();
  entry.persistent_keepalive_interval =
      std::chrono::seconds(config.persistent_keepalive.value_or(0));
  entry.replace_allowed_ips = true;
  for (const std::string& text : config.allowed_ips) {
    base::Result<base::Prefix> prefix = base::ParsePrefix(text);
    if (!prefix.ok()) return base::Errorf("invalid IP network: {}: {}", text, prefix.error());
    entry.allowed_ips.push_back(wgtypes::IPNetFromPrefix(*prefix));
  }
  peer.Log().Debugf("Setting allowed IPs to {}", FormatAllowedIPs(entry.allowed_ips));
  wgtypes::Config change;
  change.peers.push_back(std::move(entry));
  if (base::Error err = ConfigureTransaction(change)) {
    return base::Errorf("error configuring interface {}: {}", name_, err);
  }
  return {};
}

base::Error Interface::ConfigureRemovePeerByPublicKey(const cryptography::Key& key) {
  wgtypes::Config change;
  change.peers.push_back({.public_key = ControlKey(key), .remove = true});
  if (base::Error err = ConfigureTransaction(change)) {
    return base::Errorf("error configuring interface {}: {}", name_, err);
  }
  return {};
}

base::Error Interface::RemovePeer(const std::string& serial) {
  std::shared_ptr<Peer> peer = registry_->GetBySerial(serial);
  if (!peer) return base::Errorf("peer does not exist: {}", serial);
  log_.Infof("Removing peer {}", peer->Name());
  CV_RETURN_IF_ERROR(ConfigureRemovePeerByPublicKey(peer->PublicKey()));
  registry_->Remove(peer);
  peer->Close();
  return {};
}

void Interface::RemoveAllPeers() {
  wgtypes::Config change;
  change.replace_peers = true;
  // The engine may be gone already; the registry is emptied either way.
  ConfigureTransaction(change).IgnoreError();
  std::vector<std::shared_ptr<Peer>> peers = registry_->Peers();
  registry_->RemoveAll();
  for (const std::shared_ptr<Peer>& peer : peers) peer->Close();
}

base::Error Interface::UpdatePeerStatistics() {
  base::Result<wgtypes::Device> read = ReadDevice();
  if (!read.ok()) return read.error();
  for (const wgtypes::Peer& engine_peer : read->peers) {
    cryptography::KeyBytes bytes{};
    std::copy(engine_peer.public_key.bytes().begin(), engine_peer.public_key.bytes().end(),
              bytes.begin());
    std::shared_ptr<Peer> peer = registry_->GetByPublicKey(cryptography::Key(bytes));
    if (!peer) continue;
    peer->SetStatistics({static_cast<std::uint64_t>(engine_peer.receive_bytes),
                         static_cast<std::uint64_t>(engine_peer.transmit_bytes)});
  }
  return {};
}

base::Result<wgtypes::Device> Interface::ReadDevice() {
  if (read_device_) return read_device_();
  std::unique_ptr<::cv::wireguard::control::Client> client = ::cv::wireguard::control::New();
  base::Result<wgtypes::Device> read = client->Device(name_);
  client->Close().IgnoreError();  // closing a finished client only frees it
  return read;
}

void Interface::SetLinkWatchdogMultiplier(std::uint32_t multiplier) {
  if (device_) device_->SetLinkWatchdogMultiplier(multiplier);
}

std::size_t Interface::TriggerImmediateKeepaliveForAllPeers() {
  std::vector<std::shared_ptr<Peer>> peers = registry_->Peers();
  for (const std::shared_ptr<Peer>& peer : peers) SendKeepalive(peer->PublicKey());
  return peers.size();
}

std::pair<base::Duration, bool> Interface::PeerLatency(const cryptography::Key& key) const {
  if (!device_) return {base::Duration{}, false};
  auto [latency, valid] = device_->PeerLatency(EngineKey(key));
  return {std::chrono::duration_cast<base::Duration>(latency), valid};
}

bool Interface::TriggerLatencyProbe(const cryptography::Key& key) const {
  return device_ && device_->TriggerLatencyProbeToPeer(EngineKey(key));
}

bool Interface::SendKeepalive(const cryptography::Key& key) const {
  return device_ && device_->SendKeepaliveToPeer(EngineKey(key));
}

void Interface::HandlePeerEvent(const device::PeerEvent& event) {
  cryptography::KeyBytes bytes{};
  std::copy(event.key.begin(), event.key.end(), bytes.begin());
  const cryptography::Key key(bytes);
  std::shared_ptr<Peer> peer = registry_->GetByPublicKey(key);
  if (!peer) {
    log_.Debugf("Ignoring peer event for unknown peer {}", key.Base64());
    return;
  }
  switch (event.type) {
    case device::PeerEventType::kUp:
      peer->SetLinkStatus(kLinkUp);
      return;
    case device::PeerEventType::kDown:
      if (!peer->SetLinkStatus(kLinkDown)) return;
      if (peer->Handle()) peer->Handle()->PreferRelay("wireguard watchdog down");
      SendKeepalive(key);
      return;
  }
}

base::Result<std::shared_ptr<Interface>> NewInterface(
    const runshared::Context& context, std::shared_ptr<datapath::Transport> transport) {
  auto fail = [&transport](base::Error err) -> base::Error {
    transport->Close().IgnoreError();  // the creation's error is the one to report
    return err;
  };
  const system::SystemCfg& cfg = context.system_cfg;
  const std::uint16_t port = context.runtime_cfg.port != 0 ? context.runtime_cfg.port : cfg.port;
  std::shared_ptr<plattun::Manager> manager = platform::TunnelManager();
  if (!manager) return fail(base::Error::New("platform tunnel manager is not initialized"));
  const logging::Logger log = logging::NewLogger("WG");
  base::Result<std::shared_ptr<plattun::TunnelDevice>> tun =
      manager->CreateTunnel(cfg.interface_name, cfg.tunnel_mtu, log);
  if (!tun.ok()) return fail(tun.error());
  base::Result<std::string> name = (*tun)->Name();
  if (!name.ok()) {
    (*tun)->Close().IgnoreError();  // the name's error is the one to report
    return fail(base::Errorf("error determining tunnel interface name: {}", name.error()));
  }
  (*tun)->SetLogger(log);
  log.Debug("Allocated tunnel interface");
  auto registry = std::make_shared<PeerRegistry>();
  std::shared_ptr<Bind> bind =
      Bind::New(port, registry, log,
                [weak = std::weak_ptr<datapath::Transport>(transport)](
                    std::shared_ptr<transport::ReadHost> host) {
                  if (std::shared_ptr<datapath::Transport> sockets = weak.lock()) {
                    sockets->SetReadHost(std::move(host));
                  }
                });
  std::unique_ptr<device::Device> engine = device::NewDevice(*tun, bind, EngineLogger(log));
  engine->DisableSomeRoamingForBrokenMobileSemantics();
  if (base::Error err = engine->Up()) {
    (*tun)->Close().IgnoreError();  // closing the adapter ends the engine
    return fail(base::Errorf("error bringing tunnel interface up: {}", err));
  }
  base::Result<std::shared_ptr<::cv::wireguard::ipc::UAPIListener>> uapi =
      manager->OpenUAPI(log, *name);
  if (!uapi.ok()) {
    (*tun)->Close().IgnoreError();  // closing the adapter ends the engine
    return fail(uapi.error());
  }
  return std::make_shared<Interface>(InterfaceParts{
      .name = *name,
      .port = port,
      .own_serial = context.manifest.serial,
      .transport = std::move(transport),
      .tun_device = *std::move(tun),
      .device = std::move(engine),
      .uapi = *std::move(uapi),
      .registry = std::move(registry),
      .bind = std::move(bind),
  });
}

}  // namespace cv::component::wireguard
