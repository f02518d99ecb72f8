#include "pkg/runtime/component/wireguard/peer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/datapath/peer_conn.h"
#include "pkg/transport/errors.h"
#include "pkg/utils/port_pool.h"

namespace cv::component::wireguard {
namespace {

constexpr base::Duration kDiagnosticsInterval = std::chrono::seconds(5);

utils::PortPool& EndpointPorts() {
  static utils::PortPool pool = utils::NewPortPool(kFirstEndpointPort, kLastEndpointPort);
  return pool;
}

}  // namespace

std::string BracketedList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string PeerConfig::String() const {
  return fmt::format("{}: key={}, remote={}", serial, public_key.Base64(),
                     BracketedList(allowed_ips));
}

std::vector<std::uint8_t> Endpoint::DstToBytes() const {
  std::vector<std::uint8_t> bytes = addr_port_.Addr().AsSlice();
  bytes.push_back(static_cast<std::uint8_t>(addr_port_.Port() & 0xff));
  bytes.push_back(static_cast<std::uint8_t>(addr_port_.Port() >> 8));
  return bytes;
}

std::string LinkTypeString(std::string_view type) {
  if (type == kLinkTypeDirect) return "direct";
  if (type == kLinkTypeRelayed) return "relay";
  return {};
}

base::Result<std::shared_ptr<Peer>> Peer::New(const PeerEnvironment& env,
                                              const PeerConfig& config) {
  const std::uint16_t port = EndpointPorts().Get();
  if (port == 0) return base::Error::New("max. number of peers reached");
  std::shared_ptr<Peer> peer(new Peer(env, config, port));
  peer->endpoint_ = std::make_shared<Endpoint>(
      base::AddrPort(base::MustParseAddr(kEndpointAddress), port), peer->weak_from_this());
  datapath::PeerConnConfig conn_config;
  conn_config.transport = env.transport;
  conn_config.dial_config.name = config.name;
  conn_config.dial_config.auth.local_serial = env.own_serial;
  conn_config.dial_config.auth.peer_serial = config.serial;
  conn_config.dial_config.packet_receiver = env.receiver_for_endpoint(peer->endpoint_);
  base::Result<std::shared_ptr<datapath::PeerHandle>> handle =
      datapath::PeerHandle::New(conn_config);
  if (!handle.ok()) {
    // Close returns the port exactly once.
    peer->Close();
    return handle.error();
  }
  peer->handle_ = *std::move(handle);
  return peer;
}

Peer::Peer(const PeerEnvironment& env, const PeerConfig& config, std::uint16_t port)
    : own_serial_(env.own_serial),
      serial_(config.serial),
      endpoint_port_(port),
      latency_(env.latency),
      trigger_latency_probe_(env.trigger_latency_probe),
      clock_(env.clock ? env.clock : base::SystemClock()),
      config_(config),
      log_(logging::NewInstanceLogger("WG", config.name)) {}

Peer::~Peer() = default;

void Peer::Update(const PeerConfig& config) {
  SetName(config.name);
  base::MutexLock lock(config_mu_);
  config_.public_key = config.public_key;
  config_.preshared_key = config.preshared_key;
  config_.allowed_ips = config.allowed_ips;
  config_.persistent_keepalive = config.persistent_keepalive;
}

void Peer::SetName(const std::string& name) {
  if (name.empty()) return;
  {
    base::MutexLock lock(config_mu_);
    if (config_.name == name) return;
    config_.name = name;
    log_ = logging::NewInstanceLogger("WG", name);
  }
  if (handle_) handle_->UpdateName(name);
}

void Peer::Close() {
  std::call_once(close_once_, [this] {
    if (handle_) handle_->Close().IgnoreError();  // the handle's close only logs
    EndpointPorts().Put(endpoint_port_);
  });
}

std::pair<std::size_t, base::Error> Peer::WriteBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  std::pair<std::size_t, base::Error> result{0, transport::ErrNotOpen};
  if (handle_) result = handle_->WriteBatch(packets);
  NoteWriteBatchResult(packets.size(), result.first, result.second);
  return result;
}

bool Peer::SetLinkStatus(LinkStatus status) {
  base::MutexLock lock(status_mu_);
  if (status_ == status) return false;
  status_ = status;
  toggle_time_ = clock_->Now();
  return true;
}

LinkStatus Peer::GetLinkStatus() const {
  base::ReaderLock lock(status_mu_);
  return status_;
}

base::Time Peer::LinkToggleTime() const {
  base::ReaderLock lock(status_mu_);
  return toggle_time_;
}

double Peer::LinkLatency() const {
  if (!latency_) return 0;
  auto [latency, valid] = latency_(PublicKey());
  if (!valid) return 0;
  return static_cast<double>(std::chrono::nanoseconds(latency).count()) / 1e6;
}

bool Peer::TriggerLatencyProbe() const {
  return trigger_latency_probe_ ? trigger_latency_probe_(PublicKey()) : false;
}

transport::ActivePathInfo Peer::ActivePathInfo() const {
  if (!handle_) return {std::string(transport::kActivePathNone), ""};
  return handle_->ActivePathInfo();
}

LinkType Peer::GetLinkType() const {
  return ActivePathInfo().kind == transport::kActivePathRelay ? std::string(kLinkTypeRelayed)
                                                              : std::string(kLinkTypeDirect);
}

std::string Peer::LinkEndpoint() const { return ActivePathInfo().endpoint; }

std::string Peer::Name() const {
  base::MutexLock lock(config_mu_);
  return config_.name;
}

logging::Logger Peer::Log() const {
  base::MutexLock lock(config_mu_);
  return log_;
}

cryptography::Key Peer::PublicKey() const {
  base::MutexLock lock(config_mu_);
  return config_.public_key;
}

std::vector<std::string> Peer::AllowedIPs() const {
  base::MutexLock lock(config_mu_);
  return config_.allowed_ips;
}

std::optional<std::uint64_t> Peer::PersistentKeepalive() const {
  base::MutexLock lock(config_mu_);
  return config_.persistent_keepalive;
}

PeerConfig Peer::Config() const {
  base::MutexLock lock(config_mu_);
  return config_;
}

PeerStatistics Peer::Statistics() const {
  base::MutexLock lock(statistics_mu_);
  return statistics_;
}

void Peer::SetStatistics(PeerStatistics statistics) {
  base::MutexLock lock(statistics_mu_);
  statistics_ = statistics;
}

void Peer::NoteWriteBatchResult(std::size_t total, std::size_t sent, const base::Error& err) {
  if (total == 0) return;
  // The common case, a success with no failure on record, has nothing to log.
  if (!err && !write_failing_.load(std::memory_order_acquire)) return;
  const transport::ActivePathInfo path = ActivePathInfo();
  const std::string_view link = LinkStatusString(GetLinkStatus());
  const base::Time now = clock_->Now();
  const logging::Logger log = Log();
  base::MutexLock lock(diagnostics_mu_);
  if (err) {
    const std::string text = err.Message();
    if (text == last_write_error_ && now.Sub(last_write_error_at_) < kDiagnosticsInterval) return;
    last_write_error_ = text;
    last_write_error_at_ = now;
    write_failing_.store(true, std::memory_order_release);
    if (IsTransientOutboundPathError(err)) {
      log.Debugf(
          "WireGuard outbound packets blocked: sent={}/{} err={} activePath={} endpoint={} "
          "link={}",
          sent, total, text, path.kind, base::Quote(path.endpoint), link);
    } else {
      log.Warnf(
          "WireGuard outbound batch failed: sent={}/{} err={} activePath={} endpoint={} "
          "link={}",
          sent, total, text, path.kind, base::Quote(path.endpoint), link);
    }
    return;
  }
  if (last_write_error_.empty()) return;
  log.Debugf("WireGuard outbound packets resumed: sent={}/{} activePath={} endpoint={} link={}",
             sent, total, path.kind, base::Quote(path.endpoint), link);
  last_write_error_.clear();
  last_write_error_at_ = {};
  write_failing_.store(false, std::memory_order_release);
}

void Peer::NoteInboundPackets(std::size_t count) {
  if (count == 0) return;
  const base::Time now = clock_->Instant();  // every inbound batch asks
  base::MutexLock lock(diagnostics_mu_);
  const base::Time previous = std::exchange(last_inbound_at_, now);
  if (!previous.IsZero() && now.Sub(previous) < kDiagnosticsInterval) return;
  const transport::ActivePathInfo path = ActivePathInfo();
  const std::string_view link = LinkStatusString(GetLinkStatus());
  if (previous.IsZero()) {
    Log().Debugf("Inbound packets reached WireGuard: count={} activePath={} endpoint={} link={}",
                 count, path.kind, base::Quote(path.endpoint), link);
    return;
  }
  const auto silence = std::chrono::round<std::chrono::milliseconds>(now.Sub(previous));
  Log().Debugf(
      "Inbound packets reached WireGuard after {} silence: count={} activePath={} endpoint={} "
      "link={}",
      base::FormatDuration(silence), count, path.kind, base::Quote(path.endpoint), link);
}

std::string Peer::String() const {
  const PeerConfig config = Config();
  return fmt::format("{}: serial={}, key={}, remote={}", config.name, serial_,
                     config.public_key.Base64(), BracketedList(config.allowed_ips));
}

int ComparePeersBySerial(const Peer* a, const Peer* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  const int c = a->Serial().compare(b->Serial());
  return (c > 0) - (c < 0);
}

void SortPeersBySerial(std::vector<std::shared_ptr<Peer>>& peers) {
  std::sort(peers.begin(), peers.end(),
            [](const std::shared_ptr<Peer>& a, const std::shared_ptr<Peer>& b) {
              return ComparePeersBySerial(a.get(), b.get()) < 0;
            });
}

bool IsTransientOutboundPathError(const base::Error& err) {
  if (!err) return false;
  if (datapath::IsDirectRelayFallbackError(err) || err.Is(transport::ErrNoRelayPath)) return true;
  return err.Message() == "not connected to relay";
}

void PeerRegistry::Add(const std::shared_ptr<Peer>& peer) {
  base::MutexLock lock(mu_);
  by_serial_[peer->Serial()] = peer;
  by_public_key_[peer->PublicKey().Bytes()] = peer;
  by_port_[peer->EndpointPort()] = peer;
}

void PeerRegistry::UpdatePublicKey(const std::shared_ptr<Peer>& peer,
                                   const cryptography::Key& old_key,
                                   const cryptography::Key& new_key) {
  base::MutexLock lock(mu_);
  by_public_key_.erase(old_key.Bytes());
  by_public_key_[new_key.Bytes()] = peer;
}

void PeerRegistry::Remove(const std::shared_ptr<Peer>& peer) {
  base::MutexLock lock(mu_);
  by_serial_.erase(peer->Serial());
  by_public_key_.erase(peer->PublicKey().Bytes());
  by_port_.erase(peer->EndpointPort());
}

void PeerRegistry::RemoveAll() {
  base::MutexLock lock(mu_);
  by_serial_.clear();
  by_public_key_.clear();
  by_port_.clear();
}

std::vector<std::shared_ptr<Peer>> PeerRegistry::Peers() const {
  base::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<Peer>> peers;
  peers.reserve(by_serial_.size());
  for (const auto& [serial, peer] : by_serial_) peers.push_back(peer);
  return peers;
}

std::shared_ptr<Peer> PeerRegistry::GetBySerial(const std::string& serial) const {
  base::ReaderLock lock(mu_);
  auto it = by_serial_.find(serial);
  return it == by_serial_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> PeerRegistry::GetByPublicKey(const cryptography::Key& key) const {
  base::ReaderLock lock(mu_);
  auto it = by_public_key_.find(key.Bytes());
  return it == by_public_key_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> PeerRegistry::GetByPort(std::uint16_t port) const {
  base::ReaderLock lock(mu_);
  auto it = by_port_.find(port);
  return it == by_port_.end() ? nullptr : it->second;
}

}  // namespace cv::component::wireguard
