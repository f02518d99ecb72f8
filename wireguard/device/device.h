// The WireGuard device: one user-space interface over a TUN device and a bind. It owns the
// static identity, the peer table, the index table, the cookie checker and the handshake rate
// limiter, the data path's pools, queues and worker threads, and the device-wide state of the
// in-tunnel extensions (peer link events, the link-watchdog multiplier, probe tokens).
//
// Threads of one device: per logical processor one encryption, one decryption and one handshake
// worker; one TUN reader and one TUN event reader; one receive thread per receive function of
// the open bind. When the TUN device and the bind's receive functions offer wait files, the TUN
// reader is a wait loop that serves the TUN device and the bind's sockets together (wait_loop.cpp)
// and those functions get no thread. A receive routine or the loop that has just written a quiet
// round to a TUN device with non-blocking reads reads that device itself (the host's answer is
// there at once), so a request and its answer cross the engine without another thread's wake-up.
// Per-peer sequential sending and receiving are serialised per peer (a lane each, sequencer.h) and
// run on the worker that finished a batch or on the process executor; per-peer timers are executor
// timers, so the thread count does not grow with peers. Every public operation is safe from any
// thread.
//
// Lock order: state_.mutex, ipc_mutex_, static_identity_, peers_, net_, a peer's handshake, its
// keypairs, the index table. The TUN reader's batch (tun_read_) is taken with none of them held
// and only tried by the receive routines. No code takes the peer table while holding net
// (BindUpdate and BindSetMark copy the peer list first). Sends take no lock around the bind
// (net_.bind()), so a removal's closing notice, sent while the peer table's write lock is held, and
// a flush that a receive routine runs never wait on a bind update. Peers are stopped (which waits
// for their timer handlers) only with neither the identity lock nor the peer table held, since a
// handler may take both.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/allowed_ips.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/device_net.h"
#include "wireguard/device/handshake_load.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/logger.h"
#include "wireguard/device/noise_messages.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/peer_table.h"
#include "wireguard/device/pool.h"
#include "wireguard/device/queue.h"
#include "wireguard/device/task_counter.h"
#include "wireguard/ipc/uapi_conn.h"
#include "wireguard/tai64n/tai64n.h"
#include "wireguard/tun/tun.h"

namespace cv::wireguard::device {

inline constexpr std::size_t kMaxPeers = 1 << 16;
// The MTU assumed when the TUN device cannot report one.
inline constexpr int kDefaultMTU = 1420;
// The largest packet content: a message buffer less the transport header and the tag.
inline constexpr int kMaxContentSize = 1984;
inline constexpr std::uint32_t kDefaultLinkWatchdogMultiplier = 3;

enum class DeviceState : std::uint32_t { kDown = 0, kUp = 1, kClosed = 2 };
// "down", "up", "closed"; "deviceState(<n>)" for any other value.
std::string String(DeviceState state);

// The in-tunnel extensions' types (peer_event.h, latency_probe.h).
struct PeerEvent;
using PeerEventQueue = base::Chan<PeerEvent>;

// The device's own key pair, under the identity lock.
class StaticIdentity {
 public:
  base::SharedMutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }
  const NoisePrivateKey& private_key() const REQUIRES_SHARED(mutex_) { return private_key_; }
  const NoisePublicKey& public_key() const REQUIRES_SHARED(mutex_) { return public_key_; }
  void Set(const NoisePrivateKey& sk, const NoisePublicKey& pk) REQUIRES(mutex_) {
    private_key_ = sk;
    public_key_ = pk;
  }

 private:
  mutable base::SharedMutex mutex_;
  NoisePrivateKey private_key_ GUARDED_BY(mutex_){};
  NoisePublicKey public_key_ GUARDED_BY(mutex_){};
};

// The queues to the device's workers; none on a bare device.
class DeviceQueues {
 public:
  void Open() {
    handshake_ = NewHandshakeQueue();
    encryption_ = NewOutboundQueue();
    decryption_ = NewInboundQueue();
  }
  OutboundQueue* encryption() const { return encryption_.get(); }
  InboundQueue* decryption() const { return decryption_.get(); }
  HandshakeQueue* handshake() const { return handshake_.get(); }

 private:
  std::unique_ptr<OutboundQueue> encryption_;
  std::unique_ptr<InboundQueue> decryption_;
  std::unique_ptr<HandshakeQueue> handshake_;
};

// The TUN side: the device (set once with the engine) and its MTU as last read.
class DeviceTun {
 public:
  tun::Device* device() const { return device_.get(); }
  void SetDevice(std::shared_ptr<tun::Device> device) { device_ = std::move(device); }
  int mtu() const { return mtu_.load(); }
  // True when the MTU changed.
  bool SetMTU(int mtu) { return mtu_.exchange(mtu) != mtu; }

 private:
  std::shared_ptr<tun::Device> device_;
  std::atomic<std::int32_t> mtu_{0};
};

class Device {
 public:
  // The handshake core alone: identity, peer table, index table, cookie checker and rate
  // limiter, without TUN device, bind, pools, queues or tasks. NewDevice builds the full device
  // on it; tests and benchmarks of the handshake use it directly.
  explicit Device(Logger logger);
  // Closes the device (see Close) and joins its threads.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- lifecycle ---
  base::Error Up();
  base::Error Down();
  // Closes the device for good: closing notices to the peers, TUN device closed, bind closed,
  // peers removed, queues closed, every thread of the device joined. Later calls return at once.
  void Close();
  // Closed once Close has completed.
  std::shared_ptr<base::Chan<bool>> Wait() const { return closed_; }
  DeviceState State() const { return static_cast<DeviceState>(state_.state.load()); }
  bool IsUp() const { return State() == DeviceState::kUp; }
  bool IsClosed() const { return State() == DeviceState::kClosed; }
  // The larger of the bind's and the TUN device's batch sizes (1 for a bare device).
  int BatchSize() const;

  // --- peers ---
  // A new, stopped peer for pk. Fails with "device closed", "too many peers" or "adding
  // existing peer".
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) const;
  // Sends the peer its closing notice, removes its allowed addresses, stops it and forgets it.
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // Sets the device's key: a peer whose public key equals the new public key is removed; every
  // other peer gets its static-static secret recomputed and its current keypairs expired. The
  // same key again changes nothing. Always succeeds.
  base::Error SetPrivateKey(const NoisePrivateKey& sk);
  // True while the handshake queue is long, and for a second after.
  bool IsUnderLoad();

  // --- bind ---
  std::shared_ptr<conn::Bind> Bind() const;
  // Closes the bind and, when the device is up, opens it again on the stored port.
  base::Error BindUpdate();
  base::Error BindClose();
  base::Error BindSetMark(std::uint32_t mark);
  // The UDP port of the open bind (0 while closed); a changed port takes effect at the next
  // BindUpdate, which the UAPI calls (SetListenPort stores it under the net lock).
  std::uint16_t ListenPort() const;
  void SetListenPort(std::uint16_t port);

  // --- per-peer operations for the embedding program ---
  void SendKeepalivesToPeersWithCurrentKeypair();
  void DisableSomeRoamingForBrokenMobileSemantics();
  // False unless the device is up and the peer exists and runs.
  bool SendKeepaliveToPeer(const NoisePublicKey& pk);
  // In-tunnel extensions (latency_*, watchdog* files).
  bool TriggerLatencyProbeToPeer(const NoisePublicKey& pk);
  // The peer's last measured one-way latency, or 0 and false.
  std::pair<Clock::duration, bool> PeerLatency(const NoisePublicKey& pk) const;
  // 0 disables the link watchdog.
  void SetLinkWatchdogMultiplier(std::uint32_t multiplier);
  std::uint32_t LinkWatchdogMultiplier() const { return link_watchdog_multiplier_.load(); }
  PeerEventQueue& PeerEvents();
  // A fresh token for a latency or watchdog probe: 1, 2, ... over the device's life.
  std::uint64_t NextProbeToken() { return latency_probe_seq_.fetch_add(1) + 1; }

  // --- UAPI text protocol (uapi*.cpp) ---
  // Serves one connection until it ends, then closes it.
  void IpcHandle(std::shared_ptr<ipc::UAPIConn> conn);
  base::Error IpcGetOperation(ipc::UAPIWriter& writer);
  base::Error IpcSetOperation(ipc::UAPIReader& reader);
  base::Result<std::string> IpcGet();
  base::Error IpcSet(std::string_view text);

  // --- handshake messages (noise_protocol.cpp) ---
  // Every field but MAC1 and MAC2, which the sender adds with the peer's cookie generator.
  base::Result<MessageInitiation> CreateMessageInitiation(const std::shared_ptr<Peer>& peer);
  // The running peer whose valid, fresh initiation msg is, recorded in its handshake; or none.
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg);
  // The answer to the consumed initiation; MACs are added by the sender.
  base::Result<MessageResponse> CreateMessageResponse(const std::shared_ptr<Peer>& peer);
  // The peer whose initiation msg validly answers; or none.
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg);
  // Drops keypair's index so no received message finds it; nothing for none.
  void DeleteKeypair(const std::shared_ptr<Keypair>& keypair);

  // --- data path (send.cpp, receive.cpp) ---
  // An outbound element with a message buffer from the pools and nonce 0.
  QueueOutboundElement* NewOutboundElement();
  // Answers a handshake message refused under load with a cookie reply to its endpoint.
  base::Error SendHandshakeCookie(const QueueHandshakeElement& element);

  // --- the engine's parts, for its own files and tests ---
  const Logger& log() const { return log_; }
  // The data path's pools; none on a bare device.
  Pools* pools() const { return pool_.get(); }
  const DeviceQueues& queues() const { return queue_; }
  AllowedIPs& allowed_ips() { return allowed_ips_; }
  IndexTable& index_table() { return index_table_; }
  CookieChecker& cookie_checker() { return cookie_checker_; }
  // The TUN device's MTU as last read.
  int MTU() const { return tun_.mtu(); }
  // Packets and datagrams the engine dropped for want of room (a full staged or handshake queue,
  // a closed device queue) or of a running peer. The TUN device counts what it drops itself.
  std::uint64_t Dropped() const { return dropped_.load(); }
  void CountDropped(std::uint64_t count = 1) { dropped_ += count; }

 private:
  friend class DeviceTestPeer;
  // The peer's records use the bind, the TUN device and the task count as they are.
  friend struct Peer;
  friend class PeerSequencer;

  struct {
    std::atomic<std::uint32_t> state{0};
    base::WaitGroup stopping;  // the TUN reader
    base::Mutex mutex;         // serialises state changes
  } state_;
  DeviceNet net_;
  StaticIdentity static_identity_;
  PeerTable peers_;
  HandshakeLoad rate_;
  AllowedIPs allowed_ips_;
  IndexTable index_table_;
  CookieChecker cookie_checker_;
  std::unique_ptr<Pools> pool_;  // none on a bare device
  DeviceQueues queue_;
  DeviceTun tun_;
  std::unique_ptr<PeerEventQueue> peer_events_;
  std::atomic<std::uint32_t> link_watchdog_multiplier_{kDefaultLinkWatchdogMultiplier};
  std::atomic<std::uint64_t> latency_probe_seq_{0};
  // Get operations hold it shared; a UAPI set operation, Close and Up's peer start exclusively.
  base::SharedMutex ipc_mutex_;
  std::shared_ptr<base::Chan<bool>> closed_;
  Logger log_;
  // The peers' sequential runs not yet finished (sequencer.h); Close waits for them.
  TaskCounter sequential_tasks_;
  std::atomic<std::uint64_t> dropped_{0};

  struct IpcSetPeer;  // uapi.cpp
  base::Error HandleDeviceLine(std::string_view key, std::string_view value);
  base::Error HandlePublicKeyLine(IpcSetPeer& peer, std::string_view value);
  base::Error HandlePeerLine(IpcSetPeer& peer, std::string_view key, std::string_view value);
  friend std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device>,
                                           std::shared_ptr<conn::Bind>, Logger);

  // CreateMessageInitiation with a given ephemeral key and timestamp.
  base::Result<MessageInitiation> CreateMessageInitiationWith(const std::shared_ptr<Peer>& peer,
                                                              const NoisePrivateKey& ephemeral,
                                                              const tai64n::Timestamp& timestamp);
  // CreateMessageResponse with a given ephemeral key.
  base::Result<MessageResponse> CreateMessageResponseWith(const std::shared_ptr<Peer>& peer,
                                                          const NoisePrivateKey& ephemeral);
  // Sends the peer its closing notice, removes its allowed addresses and forgets it. The caller
  // stops the peer after releasing the lock: stopping waits for the peer's running timer handlers,
  // which may wait for the identity lock that SetPrivateKey holds while it waits for the peer
  // table.
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer) REQUIRES(peers_.mutex());
  base::Error ChangeState(DeviceState want);
  base::Error UpLocked() REQUIRES(state_.mutex);
  base::Error DownLocked(bool with_notices) REQUIRES(state_.mutex);
  void NotifyPeersClosing();
  void StartTasks();
  void JoinThreads();

  void RoutineReadFromTUN();
  // Fresh elements in the reader's slots listed in tun_read_.taken (which it empties) and their
  // buffers in the read's buffers, so that a read touches only the slots that the one before it
  // used (under tun_read_.mutex).
  void PlaceTUNReadElements() REQUIRES(tun_read_.mutex);
  // Reads into tun_read_'s buffers (a device without non-blocking reads always waits), under its
  // mutex where reads are shared.
  tun::BatchResult ReadTUNLocked(bool wait) REQUIRES(tun_read_.mutex);
  // ReadTUNLocked waiting, then StageTUNReadLocked, for a device without non-blocking reads.
  tun::BatchResult ReadAndStageTUNAlone();
  // Whether the read brought packets: in the buffers or handed over whole.
  bool ReadBroughtLocked(const tun::BatchResult& read) const REQUIRES(tun_read_.mutex);
  // Puts what a read brought on its peers' staged queues and sends them on, under the same lock.
  void StageTUNReadLocked(const tun::BatchResult& read, QueueWait wait) REQUIRES(tun_read_.mutex);
  // The destination address of a packet from the TUN device; empty (logged for an unknown IP
  // version) when it has none.
  std::span<const std::uint8_t> TUNPacketDestination(std::span<const std::uint8_t> packet);
  // A receive routine's read of the TUN device after a quiet round; nothing while the reader
  // reads.
  void ReadFromTUNInline();
  void RoutineTUNEventReader();
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  // A receive function's slots and per-peer batches, reused by every round.
  struct ReceiveRound {
    struct PeerBatch {
      std::shared_ptr<Peer> peer;
      QueueInboundElementsContainer* container;
    };
    explicit ReceiveRound(std::size_t batch_size);
    std::vector<conn::BorrowedPacket*> slots;
    std::vector<PeerBatch> batches;
  };
  // failures: the receive errors in a row already met (a routine that takes over from the wait
  // loop after an error); the routine waits the retry delay before its first call then.
  void RoutineReceiveIncomingBorrowed(int batch_size, conn::ReceiveBorrowedFunc receive,
                                      int failures = 0);
  // Sorts the first `received` slots of a round and hands them on (the receive routine's body).
  void HandleReceived(ReceiveRound& round, std::size_t received);
  // What a receive routine does when it ends: log line and its writer counts released.
  void EndReceiveRoutine(const std::string& name);
  void StartReceiveRoutine(int batch_size, conn::ReceiveBorrowedFunc receive, int failures);
  void HandleHandshakeElement(QueueHandshakeElement& element);

  // --- the wait loop (wait_loop.cpp) ---
  // Opens the loop, before the tasks start, when the TUN device has wait files; false when it
  // has none or the loop's own files cannot be made.
  bool OpenWaitLoop();
  // The TUN reader of an open loop: one epoll wait over the TUN device and the sockets of the
  // receive functions it adopted, so that on a quiet device the thread that sends a request also
  // takes its answer. Returns the error that ended reading.
  base::Error RunWaitLoop();
  // Takes a receive function that offers try_receive and wait files into the running loop,
  // instead of a receive routine of its own; false when no loop runs.
  bool AdoptReceiver(conn::ReceiveBorrowedFunc& fn, int batch_size);
  // After the bind has closed: ends the adopted functions as their routines would.
  void ReleaseAdoptedReceivers();
  struct AdoptedReceiver {
    AdoptedReceiver(conn::ReceiveBorrowedFunc fn, int batch_size);
    conn::ReceiveBorrowedFunc fn;
    std::string name;
    int batch_size;
    ReceiveRound round;
  };
  void ServeAdoptedReceiver(AdoptedReceiver* receiver, std::uint64_t generation);

  // The TUN reader's batch, which a receive routine borrows for ReadFromTUNInline. The mutex
  // covers a read and the staging of what it brought, so a peer's packets keep their order.
  struct TunRead {
    struct PeerBatch {
      std::shared_ptr<Peer> peer;
      QueueOutboundElementsContainer* container;
    };
    base::Mutex mutex;
    tun::NonBlockingReader* nonblocking = nullptr;  // the TUN device's, when it has one
    // The device's, when it also has non-blocking reads.
    tun::UnsplitReader* unsplit_reader = nullptr;
    // A large packet a read handed over whole, after the first slot packets of the read.
    struct Unsplit {
      tun::UnsplitPacket packet;
      std::size_t slot = 0;
    };
    std::vector<Unsplit> unsplit GUARDED_BY(mutex);  // the read's are the first unsplit_count
    std::size_t unsplit_count GUARDED_BY(mutex) = 0;
    // The latest peer lookup of a read's staging and that peer's batch.
    struct LastLookup {
      // Looks destination up unless it is the address looked up last.
      void Lookup(Device& device, std::span<const std::uint8_t> destination);
      std::array<std::uint8_t, 16> storage{};
      std::span<const std::uint8_t> address;
      std::shared_ptr<Peer> peer;
      QueueOutboundElementsContainer* batch = nullptr;
    };
    bool open GUARDED_BY(mutex) = false;  // the reader runs; the elements are its own
    std::vector<QueueOutboundElement*> elements GUARDED_BY(mutex);
    std::vector<std::span<std::uint8_t>> buffers GUARDED_BY(mutex);
    std::vector<std::size_t> sizes GUARDED_BY(mutex);
    std::vector<PeerBatch> batches GUARDED_BY(mutex);
    std::vector<std::size_t> taken GUARDED_BY(mutex);  // slots whose elements a read passed on
    std::vector<QueueOutboundElement*> fresh GUARDED_BY(mutex);  // their new elements
  } tun_read_;
  // The read's batch for the peer, a new one when it has none yet.
  QueueOutboundElementsContainer* TUNReadBatchLocked(const std::shared_ptr<Peer>& peer)
      REQUIRES(tun_read_.mutex);
  // Adds a large packet that a read handed over whole to its peer's batch as an unsplit run
  // with one fresh element per segment.
  void StageUnsplitLocked(TunRead::Unsplit& unsplit, TunRead::LastLookup& last)
      REQUIRES(tun_read_.mutex);
  // The receive functions the wait loop serves. Its mutex is held while one of them is called
  // and its round handled; lock order: net_, wait_loop_.mutex, tun_read_.mutex, receivers_mutex_.
  struct WaitLoop {
    base::Mutex mutex;
    bool open GUARDED_BY(mutex) = false;  // the loop runs and adopts receive functions
    base::UniqueFd changed;               // eventfd, written when the set below changes
    // Copies of the TUN device's wait files: its close event stays readable for the loop even
    // when the device closes its own descriptors before the loop has woken.
    std::vector<base::UniqueFd> tun_files;
    // Counts changes of the set; the loop rebuilds its epoll instance on a new value.
    std::atomic<std::uint64_t> generation{0};
    std::vector<std::unique_ptr<AdoptedReceiver>> receivers GUARDED_BY(mutex);
  } wait_loop_;
  std::vector<std::jthread> workers_;    // encryption, decryption and handshake workers
  std::vector<std::jthread> tun_tasks_;  // the TUN reader and the TUN event reader
  base::Mutex receivers_mutex_;
  std::vector<std::jthread> receivers_
      GUARDED_BY(receivers_mutex_);  // receive routines of the current and closed binds
  base::Mutex closer_mutex_;
  std::jthread closer_
      GUARDED_BY(closer_mutex_);  // the task a failed TUN read closes the device on
};

// Builds the device over the TUN device and the bind in state down and starts its tasks.
// Never fails.
std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun_device,
                                  std::shared_ptr<conn::Bind> bind, Logger logger);

}  // namespace cv::wireguard::device
