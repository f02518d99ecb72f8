// The tunnel's peers. A Peer is one remote node as the engine sees it: its WireGuard settings, a
// synthetic endpoint (192.0.0.8 with a port of its own from the process-wide pool) by which the
// engine addresses it through the bind, its data-path handle, its link status and rate-limited
// traffic diagnostics. The PeerRegistry finds peers by serial, public key and endpoint port.
//
// Threads: the component's loop creates, updates and closes peers; the engine's send routines call
// WriteBatch concurrently, the bind's delivery calls NoteInboundPackets, the peer-event task sets
// the link status. Every field that several threads read has its own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/cryptography/keys.h"
#include "pkg/datapath/peer_handle.h"
#include "pkg/datapath/transport.h"
#include "pkg/transport/receiver.h"
#include "pkg/transport/transport.h"
#include "wireguard/conn/conn.h"

namespace cv::component::wireguard {

class Peer;

// The endpoint ports of the process: 30000..30999, one per peer.
inline constexpr std::uint16_t kFirstEndpointPort = 30000;
inline constexpr std::uint16_t kLastEndpointPort = 30999;
// The address of every synthetic endpoint.
inline constexpr std::string_view kEndpointAddress = "192.0.0.8";

struct PeerConfig {
  std::string serial;
  std::string name;
  cryptography::Key public_key;
  std::optional<cryptography::Key> preshared_key;
  std::vector<std::string> allowed_ips;
  std::optional<std::uint64_t> persistent_keepalive;  // seconds

  // "%s: key=%s, remote=%s".
  std::string String() const;
};

// "[a b c]": the allowed addresses as a bracketed list separated by blanks.
std::string BracketedList(const std::vector<std::string>& items);

// The engine's endpoint of one peer: 192.0.0.8 and the peer's port, with a weak reference back.
class Endpoint final : public ::cv::wireguard::conn::Endpoint {
 public:
  Endpoint(base::AddrPort addr_port, std::weak_ptr<Peer> peer)
      : addr_port_(addr_port), peer_(std::move(peer)) {}

  std::shared_ptr<Peer> GetPeer() const { return peer_.lock(); }
  const base::AddrPort& AddrPort() const { return addr_port_; }

  void ClearSrc() override {}
  base::Addr DstIP() const override { return addr_port_.Addr(); }
  // The address bytes, then the port least significant byte first.
  std::vector<std::uint8_t> DstToBytes() const override;
  std::string DstToString() const override { return addr_port_.String(); }
  base::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }

 private:
  const base::AddrPort addr_port_;
  const std::weak_ptr<Peer> peer_;
};

using LinkStatus = bool;  // false: down
inline constexpr LinkStatus kLinkDown = false;
inline constexpr LinkStatus kLinkUp = true;
inline std::string_view LinkStatusString(LinkStatus status) { return status ? "up" : "down"; }

using LinkType = std::string;
inline constexpr std::string_view kLinkTypeDirect = "direct";
inline constexpr std::string_view kLinkTypeRelayed = "relayed";
// The report word: "direct", "relay" for "relayed", empty for anything else.
std::string LinkTypeString(std::string_view type);

struct PeerStatistics {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// What a peer asks of its interface about the engine, by public key.
using PeerLatencyFunc =
    std::function<std::pair<base::Duration, bool>(const cryptography::Key& public_key)>;
using TriggerLatencyProbeFunc = std::function<bool(const cryptography::Key& public_key)>;

// Where a peer's inbound batches go: the bind's delivery for one endpoint.
using PacketReceiverFactory =
    std::function<transport::PacketBatchReceiver(std::shared_ptr<Endpoint> endpoint)>;

struct PeerEnvironment {
  PacketReceiverFactory receiver_for_endpoint;
  std::shared_ptr<datapath::Transport> transport;
  std::string own_serial;
  PeerLatencyFunc latency;
  TriggerLatencyProbeFunc trigger_latency_probe;
  std::shared_ptr<base::TimeSource> clock;  // null: the system clock
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // "max. number of peers reached" when no endpoint port is free; the handle's error (the port is
  // returned then).
  static base::Result<std::shared_ptr<Peer>> New(const PeerEnvironment& env,
                                                 const PeerConfig& config);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Renames, then replaces keys, allowed addresses and keepalive; serial, endpoint and handle stay.
  void Update(const PeerConfig& config);
  void SetName(const std::string& name);
  // Closes the handle and returns the endpoint port; once, by the owner.
  void Close();

  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets);

  // True when the status changed (the toggle time is then now).
  bool SetLinkStatus(LinkStatus status);
  LinkStatus GetLinkStatus() const;
  base::Time LinkToggleTime() const;
  // Milliseconds; 0 without a valid measurement.
  double LinkLatency() const;
  bool TriggerLatencyProbe() const;
  transport::ActivePathInfo ActivePathInfo() const;
  // "relayed" while the active path is the relay, "direct" otherwise.
  LinkType GetLinkType() const;
  std::string LinkEndpoint() const;

  const std::string& Serial() const { return serial_; }
  std::uint16_t EndpointPort() const { return endpoint_port_; }
  const std::shared_ptr<Endpoint>& GetEndpoint() const { return endpoint_; }
  const std::shared_ptr<datapath::PeerHandle>& Handle() const { return handle_; }
  std::string Name() const;
  logging::Logger Log() const;
  cryptography::Key PublicKey() const;
  std::vector<std::string> AllowedIPs() const;
  std::optional<std::uint64_t> PersistentKeepalive() const;
  PeerConfig Config() const;
  PeerStatistics Statistics() const;
  void SetStatistics(PeerStatistics statistics);

  // The diagnostics: a repeated write error is logged once per 5 s, the first inbound batch after
  // 5 s of silence once.
  void NoteWriteBatchResult(std::size_t total, std::size_t sent, const base::Error& err);
  void NoteInboundPackets(std::size_t count);

  // "%s: serial=%s, key=%s, remote=%s".
  std::string String() const;

 private:
  Peer(const PeerEnvironment& env, const PeerConfig& config, std::uint16_t port);

  const std::string own_serial_;
  const std::string serial_;
  const std::uint16_t endpoint_port_;
  const PeerLatencyFunc latency_;
  const TriggerLatencyProbeFunc trigger_latency_probe_;
  const std::shared_ptr<base::TimeSource> clock_;
  std::shared_ptr<Endpoint> endpoint_;            // set once by New
  std::shared_ptr<datapath::PeerHandle> handle_;  // likewise

  mutable base::Mutex config_mu_;  // guards the settings, the name and the logger
  PeerConfig config_ GUARDED_BY(config_mu_);
  logging::Logger log_ GUARDED_BY(config_mu_);

  mutable base::SharedMutex status_mu_;
  LinkStatus status_ GUARDED_BY(status_mu_) = kLinkDown;
  base::Time toggle_time_ GUARDED_BY(status_mu_);

  mutable base::Mutex statistics_mu_;
  PeerStatistics statistics_ GUARDED_BY(statistics_mu_);

  base::Mutex diagnostics_mu_;
  std::string last_write_error_ GUARDED_BY(diagnostics_mu_);
  std::atomic<bool> write_failing_{false};  // last_write_error_ is set; read without the lock
  base::Time last_write_error_at_ GUARDED_BY(diagnostics_mu_);
  base::Time last_inbound_at_ GUARDED_BY(diagnostics_mu_);

  std::once_flag close_once_;
};

// Null peers first, then by serial byte by byte.
int ComparePeersBySerial(const Peer* a, const Peer* b);
// Sorted by ComparePeersBySerial.
void SortPeersBySerial(std::vector<std::shared_ptr<Peer>>& peers);

// Whether an outbound failure only means no path works right now.
bool IsTransientOutboundPathError(const base::Error& err);

class PeerRegistry {
 public:
  void Add(const std::shared_ptr<Peer>& peer);
  void UpdatePublicKey(const std::shared_ptr<Peer>& peer, const cryptography::Key& old_key,
                       const cryptography::Key& new_key);
  void Remove(const std::shared_ptr<Peer>& peer);
  void RemoveAll();
  // A copy, in no defined order.
  std::vector<std::shared_ptr<Peer>> Peers() const;
  std::shared_ptr<Peer> GetBySerial(const std::string& serial) const;
  std::shared_ptr<Peer> GetByPublicKey(const cryptography::Key& key) const;
  std::shared_ptr<Peer> GetByPort(std::uint16_t port) const;

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> by_serial_ GUARDED_BY(mu_);
  std::map<cryptography::KeyBytes, std::shared_ptr<Peer>> by_public_key_ GUARDED_BY(mu_);
  std::map<std::uint16_t, std::shared_ptr<Peer>> by_port_ GUARDED_BY(mu_);
};

}  // namespace cv::component::wireguard
