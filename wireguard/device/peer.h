// One remote WireGuard peer: its handshake and transport keypairs, its endpoint, its queues and
// counters, and its ten timers (the protocol's five and five of the in-tunnel extensions). Peers
// are made by Device::NewPeer and shared through std::shared_ptr (the peer table, the index
// table and the allowed-addresses table hold them); the owning device outlives them.
//
// A running peer's sequential sender and receiver are tasks on the process executor, each on a
// strand of the peer: the device worker that finishes a batch posts the in-order flush to the
// peer's strand, which hands the finished batches at the head of the peer's queue on in order.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/element.h"
#include "wireguard/device/handshake.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/queue.h"
#include "wireguard/device/timer.h"

namespace cv::wireguard::device {

class Device;
class PeerSequencer;

inline constexpr std::size_t kQueueStagedSize = 128;
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
// The standard's five give up after 20 attempts here (see ExpiredRetransmitHandshake).
inline constexpr std::uint32_t kMaxTimerHandshakes = 18;
inline constexpr int kHandshakeAttemptsShown = 20;

using StagedQueue = BoundedQueue<QueueOutboundElementsContainer*>;

// Whether moving staged batches may wait for room in the queues they go to. A sender of packets
// read from the TUN device (kForRoom, kNeverSealQuiet) seals a batch of one packet itself while the
// encryption queue is empty; the executor's tasks (kNever) always hand batches to a worker.
enum class QueueWait { kNever, kForRoom, kNeverSealQuiet };

class LatencyProbe;  // latency_probe.h

struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(Device& owner);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "peer(" + the first four and the last four base64 characters of the public key + ")".
  std::string String() const;

  // Starts the peer's sequential tasks and timers; nothing on a closed device or a running peer.
  void Start();
  // Stops timers and tasks and drops every key; nothing on a stopped peer. Waits for running
  // timer handlers, so it must not be called from one, from the peer's own sequential tasks, or
  // with the device's identity lock or peer table lock held.
  void Stop();
  // Sends already encrypted datagrams to the peer's endpoint: "no known endpoint for peer" or the
  // bind's error; success without sending on a closed device.
  base::Error SendBuffers(std::span<const std::span<const std::uint8_t>> buffers);
  void SetEndpointFromPacket(const conn::EndpointPtr& endpoint);
  void MarkEndpointSrcForClearing();
  void SetUserData(std::any value);
  std::any UserData() const;
  // The peer's endpoint, or none.
  conn::EndpointPtr Endpoint() const;

  // --- handshake and keys (peer.cpp, noise) ---
  // Derives the transport keypair from a finished handshake and rotates the keypairs: as
  // initiator the new keypair becomes current at once; as responder it waits in next.
  base::Error BeginSymmetricSession();
  // True when keypair was next and has just become current.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair);
  // Drops the handshake in progress and stops sending under current and next (used when the
  // device's private key changes); received messages are still accepted under them.
  void ExpireCurrentKeypairs();
  // Drops every keypair, clears the handshake and discards staged packets.
  void ZeroAndFlushAll();

  // --- send path (send.cpp) ---
  // Puts a batch on the staged queue, dropping the oldest staged batch while it is full.
  void StagePackets(QueueOutboundElementsContainer* container);
  // Moves staged batches to encryption, or starts a handshake when no keypair is usable. Never
  // waits unless told to: a batch that would find the peer's outbound queue or the encryption
  // queue full stays staged, and the sequential sender moves it on once it has made room. Only
  // the TUN reader, a thread of its own, waits for room (QueueWait::kForRoom); a receive routine
  // that reads the TUN device (kNeverSealQuiet) and the executor's tasks (sequential sender and
  // receiver, timers) must never wait.
  void SendStagedPackets(QueueWait wait = QueueWait::kNever);
  void FlushStagedPackets();
  void SendKeepalive();
  base::Error SendHandshakeInitiation(bool is_retry);
  base::Error SendHandshakeResponse();
  void KeepKeyFreshSending();
  // --- receive path (receive.cpp) ---
  void KeepKeyFreshReceiving();

  // --- timer events (timers.cpp) ---
  // True while the peer runs and its device is up.
  bool TimersActive() const;
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersInit();
  void TimersStart();
  void TimersStop();
  void TimersStartPersistentKeepalive();

  // The record's state, shared by the engine's files under the locks named with each field.
  std::atomic<bool> is_running{false};
  Keypairs keypairs;
  Handshake handshake;
  Device* device;
  base::WaitGroup stopping;  // the sequential sender and receiver
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::int64_t> last_handshake_nano{0};  // Unix nanoseconds; 0: never
  struct {
    mutable base::Mutex mutex;
    conn::EndpointPtr val GUARDED_BY(mutex);
    bool clear_src_on_tx GUARDED_BY(mutex) = false;
    bool disable_roaming GUARDED_BY(mutex) = false;
  } endpoint;
  struct {
    std::unique_ptr<Timer> retransmit_handshake;
    std::unique_ptr<Timer> send_keepalive;
    std::unique_ptr<Timer> new_handshake;
    std::unique_ptr<Timer> zero_key_material;
    std::unique_ptr<Timer> persistent_keepalive;
    std::unique_ptr<Timer> link_watchdog;
    std::unique_ptr<Timer> link_watchdog_probe;
    std::unique_ptr<Timer> latency_probe_periodic;
    std::unique_ptr<Timer> latency_probe_retry;
    std::unique_ptr<Timer> latency_probe_timeout;
    std::atomic<std::uint32_t> handshake_attempts{0};
    std::atomic<bool> need_another_keepalive{false};
    std::atomic<bool> sent_last_minute_handshake{false};
    std::atomic<bool> link_up{false};
  } timers;
  base::Mutex state;  // serialises Start and Stop
  struct {
    std::unique_ptr<StagedQueue> staged;
    std::unique_ptr<AutodrainingOutboundQueue> outbound;  // none on a bare device
    std::unique_ptr<AutodrainingInboundQueue> inbound;    // none on a bare device
  } queue;
  std::unique_ptr<LatencyProbe> latency;  // the in-tunnel extensions' probe state
  CookieGenerator cookie_generator;
  std::atomic<std::uint32_t> persistent_keepalive_interval{0};  // seconds; 0: off
  struct {
    mutable base::SharedMutex mutex;
    std::any value GUARDED_BY(mutex);
  } user_data;
  // The lanes of the sequential sender and receiver and their buffers (sequencer.h).
  std::unique_ptr<PeerSequencer> sequencer;
  bool started GUARDED_BY(state) = false;  // Start registered the tasks that Stop ends
};

}  // namespace cv::wireguard::device
