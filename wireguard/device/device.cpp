#include "wireguard/device/device.h"

#include <algorithm>
#include <utility>

#include "base/cpu_count.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "wireguard/device/extensions.h"
#include "wireguard/device/peer_event.h"
#include "wireguard/device/sequencer.h"

namespace cv::wireguard::device {

std::string String(DeviceState state) {
  switch (state) {
    case DeviceState::kDown:
      return "down";
    case DeviceState::kUp:
      return "up";
    case DeviceState::kClosed:
      return "closed";
  }
  return "deviceState(" + std::to_string(static_cast<std::uint32_t>(state)) + ")";
}

Device::Device(Logger logger)
    : peer_events_(std::make_unique<PeerEventQueue>(kPeerEventQueueSize)),
      closed_(std::make_shared<base::Chan<bool>>(1)),
      log_(std::move(logger)) {
  rate_.limiter().Init();
  index_table_.Init();
}

Device::~Device() {
  Close();
  {
    base::MutexLock lock(closer_mutex_);
    if (closer_.joinable()) closer_.join();
  }
  JoinThreads();
}

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun_device,
                                  std::shared_ptr<conn::Bind> bind, Logger logger) {
  auto device = std::make_unique<Device>(std::move(logger));
  device->net_.SetBind(std::move(bind));
  device->tun_.SetDevice(std::move(tun_device));
  device->tun_read_.nonblocking = dynamic_cast<tun::NonBlockingReader*>(device->tun_.device());
  if (device->tun_read_.nonblocking != nullptr) {
    device->tun_read_.unsplit_reader = dynamic_cast<tun::UnsplitReader*>(device->tun_.device());
  }
  base::Result<int> mtu = device->tun_.device()->MTU();
  if (!mtu.ok()) {
    device->log().Errorf("Trouble determining MTU, assuming default: {}", mtu.error().Message());
    device->tun_.SetMTU(kDefaultMTU);
  } else {
    device->tun_.SetMTU(*mtu);
  }
  device->pool_ = std::make_unique<Pools>(device->BatchSize());
  device->queue_.Open();
  device->StartTasks();
  return device;
}

void Device::StartTasks() {
  const int workers = static_cast<int>(base::UsableCpuCount());
  state_.stopping.Wait();
  queue_.encryption()->AddWriters(workers);  // the handshake workers
  for (int i = 1; i <= workers; ++i) {
    workers_.emplace_back([this, i] {
      base::SetThreadName("wg-encrypt");
      RoutineEncryption(i);
    });
    workers_.emplace_back([this, i] {
      base::SetThreadName("wg-decrypt");
      RoutineDecryption(i);
    });
    workers_.emplace_back([this, i] {
      base::SetThreadName("wg-handshake");
      RoutineHandshake(i);
    });
  }
  state_.stopping.Add(1);
  queue_.encryption()->AddWriters(1);  // the TUN reader
  // Before the reader starts, so that a bind opened at once is already adopted.
  OpenWaitLoop();
  tun_tasks_.emplace_back([this] {
    base::SetThreadName("wg-tun-reader");
    RoutineReadFromTUN();
  });
  tun_tasks_.emplace_back([this] {
    base::SetThreadName("wg-tun-events");
    RoutineTUNEventReader();
  });
}

int Device::BatchSize() const {
  if (!net_.bind() || !tun_.device()) return 1;
  return std::max(net_.bind()->BatchSize(), tun_.device()->BatchSize());
}

// --- state ---

base::Error Device::Up() { return ChangeState(DeviceState::kUp); }

base::Error Device::Down() { return ChangeState(DeviceState::kDown); }

base::Error Device::ChangeState(DeviceState want) {
  base::MutexLock lock(state_.mutex);
  const DeviceState old = State();
  if (old == DeviceState::kClosed) {
    log_.Verbosef("Interface closed, ignored requested state {}", String(want));
    return {};
  }
  if (old == want) return {};
  base::Error err;
  if (want == DeviceState::kUp) {
    state_.state = static_cast<std::uint32_t>(DeviceState::kUp);
    err = UpLocked();
    if (!err.ok()) {
      state_.state = static_cast<std::uint32_t>(DeviceState::kDown);
      DownLocked(false).IgnoreError();
    }
  } else {
    state_.state = static_cast<std::uint32_t>(DeviceState::kDown);
    err = DownLocked(true);
  }
  log_.Verbosef("Interface state was {}, requested {}, now {}", String(old), String(want),
                String(State()));
  return err;
}

base::Error Device::UpLocked() {
  if (base::Error err = BindUpdate(); !err.ok()) {
    log_.Errorf("Unable to update bind: {}", err.Message());
    return err;
  }
  // A concurrent UAPI set operation finishes creating its peers first.
  base::MutexLock ipc_lock(ipc_mutex_);
  base::ReaderLock peers_lock(peers_.mutex());
  for (const auto& [pk, peer] : peers_.entries()) {
    peer->Start();
    if (peer->persistent_keepalive_interval.load() != 0) peer->SendKeepalive();
  }
  return {};
}

base::Error Device::DownLocked(bool with_notices) {
  if (with_notices) NotifyPeersClosing();
  base::Error err = BindClose();
  if (!err.ok()) log_.Errorf("Bind close failed: {}", err.Message());
  // Outside the peer table's lock: see RemovePeerLocked.
  for (const auto& peer : peers_.Snapshot()) peer->Stop();
  return err;
}

void Device::NotifyPeersClosing() {
  for (const auto& peer : peers_.Snapshot()) SendPeerClosingNotice(*peer);
}

void Device::Close() {
  {
    base::MutexLock state_lock(state_.mutex);
    base::MutexLock ipc_lock(ipc_mutex_);
    if (IsClosed()) return;
    // The notices leave while the bind is still open and the peers still run.
    NotifyPeersClosing();
    state_.state = static_cast<std::uint32_t>(DeviceState::kClosed);
    log_.Verbosef("Device closing");
    if (tun_.device()) {
      if (base::Error err = tun_.device()->Close()) {
        log_.Errorf("TUN close failed: {}", err.Message());
      }
    }
    DownLocked(false).IgnoreError();
    // Running peers write to the queues, so they go first.
    RemoveAllPeers();
    if (pool_) {
      queue_.encryption()->WriterDone();
      queue_.decryption()->WriterDone();
      queue_.handshake()->WriterDone();
    }
    state_.stopping.Wait();
    rate_.limiter().Close();
  }
  // Outside the state lock: the TUN event reader may be waiting for it.
  JoinThreads();
  log_.Verbosef("Device closed");
  closed_->Close();
}

void Device::JoinThreads() {
  base::MutexLock lock(receivers_mutex_);
  for (auto* threads : {&tun_tasks_, &workers_, &receivers_}) {
    for (std::jthread& thread : *threads) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
  }
  sequential_tasks_.Wait();
}

// --- peers ---

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed()) return base::Error::New("device closed");
  base::ReaderLock identity_lock(static_identity_.mutex());
  base::MutexLock peers_lock(peers_.mutex());
  if (peers_.size() >= kMaxPeers) return base::Error::New("too many peers");

  auto peer = std::make_shared<Peer>(*this);
  peer->cookie_generator.Init(pk);
  if (peers_.Find(pk)) return base::Error::New("adding existing peer");
  {
    base::MutexLock handshake_lock(peer->handshake.mutex);
    // An invalid secret leaves it zero; every handshake with the peer then fails.
    static_identity_.private_key()
        .SharedSecret(pk, peer->handshake.precomputed_static_static)
        .IgnoreError();
    peer->handshake.remote_static = pk;
  }
  {
    base::MutexLock endpoint_lock(peer->endpoint.mutex);
    peer->endpoint.val.reset();
    peer->endpoint.disable_roaming = false;
    peer->endpoint.clear_src_on_tx = false;
  }
  peer->TimersInit();
  peers_.Insert(pk, peer);
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) const {
  return peers_.Lookup(pk);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    base::MutexLock lock(peers_.mutex());
    peer = peers_.Find(pk);
    if (!peer) return;
    RemovePeerLocked(peer);
  }
  peer->Stop();
}

void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    base::MutexLock lock(peers_.mutex());
    all.reserve(peers_.size());
    for (const auto& [pk, peer] : peers_.entries()) all.push_back(peer);
    for (const auto& peer : all) RemovePeerLocked(peer);
    peers_.Clear();
  }
  for (const auto& peer : all) peer->Stop();
}

void Device::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  SendPeerClosingNotice(*peer);
  allowed_ips_.RemoveByPeer(peer.get());
  peers_.Erase(peer->handshake.remote_static);
}

base::Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  // Peers that carry the new public key are removed only after the identity lock is released:
  // stopping a peer waits for its running timer handlers, and one of them may be waiting for
  // that lock to create a handshake initiation (see RemovePeerLocked).
  std::vector<std::shared_ptr<Peer>> own_key;
  {
    base::MutexLock identity_lock(static_identity_.mutex());
    if (sk.Equals(static_identity_.private_key())) return {};

    base::MutexLock peers_lock(peers_.mutex());
    const NoisePublicKey public_key = sk.PublicKey();
    for (const auto& [pk, peer] : peers_.entries()) {
      if (pk.Equals(public_key)) own_key.push_back(peer);
    }

    static_identity_.Set(sk, public_key);
    cookie_checker_.Init(public_key);

    std::vector<Peer*> others;
    others.reserve(peers_.size());
    for (const auto& [pk, peer] : peers_.entries()) {
      if (pk.Equals(public_key)) continue;
      // Exclusive, since the secret is written; handshakes that read it wait meanwhile.
      base::MutexLock handshake_lock(peer->handshake.mutex);
      sk.SharedSecret(pk, peer->handshake.precomputed_static_static).IgnoreError();
      others.push_back(peer.get());
    }
    for (Peer* peer : others) peer->ExpireCurrentKeypairs();
  }
  for (const auto& peer : own_key) {
    {
      base::MutexLock peers_lock(peers_.mutex());
      if (peers_.Find(peer->handshake.remote_static) != peer) continue;  // removed meanwhile
      RemovePeerLocked(peer);
    }
    peer->Stop();
  }
  return {};
}

bool Device::IsUnderLoad() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return rate_.UnderLoad(queue_.handshake() ? queue_.handshake()->Size() : 0, now);
}

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (keypair) index_table_.Delete(keypair->local_index);
}

// --- bind ---

std::shared_ptr<conn::Bind> Device::Bind() const {
  base::ReaderLock lock(net_.mutex());
  return net_.bind();
}

std::uint16_t Device::ListenPort() const {
  base::ReaderLock lock(net_.mutex());
  return net_.port();
}

void Device::SetListenPort(std::uint16_t port) {
  base::MutexLock lock(net_.mutex());
  net_.set_port(port);
}

base::Error Device::BindClose() {
  base::MutexLock lock(net_.mutex());
  if (!net_.bind()) return {};
  base::Error err = net_.bind()->Close();
  ReleaseAdoptedReceivers();
  net_.stopping().Wait();
  return err;
}

base::Error Device::BindUpdate() {
  // Copied before the net lock: nothing takes the peer table while holding net.
  const std::vector<std::shared_ptr<Peer>> peer_list = peers_.Snapshot();
  base::MutexLock lock(net_.mutex());
  if (!net_.bind()) return {};
  if (base::Error err = net_.bind()->Close(); !err.ok()) return err;
  ReleaseAdoptedReceivers();
  net_.stopping().Wait();
  if (!IsUp()) return {};

  base::Result<conn::OpenResult> opened = net_.bind()->Open(net_.port());
  if (!opened.ok()) {
    net_.set_port(0);
    return opened.error();
  }
  net_.set_port(opened->actual_port);
  if (net_.fwmark() != 0) {
    if (base::Error err = net_.bind()->SetMark(net_.fwmark()); !err.ok()) return err;
  }
  for (const auto& peer : peer_list) peer->MarkEndpointSrcForClearing();

  const int functions = static_cast<int>(opened->receive_funcs.size());
  net_.stopping().Add(functions);
  queue_.decryption()->AddWriters(functions);
  queue_.handshake()->AddWriters(functions);
  const int batch_size = net_.bind()->BatchSize();
  {
    base::MutexLock threads_lock(receivers_mutex_);
    // Routines of earlier binds have ended (net_.stopping()), so their threads join at once.
    for (std::jthread& thread : receivers_) thread.join();
    receivers_.clear();
  }
  for (conn::ReceiveBorrowedFunc& fn : opened->receive_funcs) {
    if (!AdoptReceiver(fn, batch_size)) StartReceiveRoutine(batch_size, std::move(fn), 0);
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

void Device::StartReceiveRoutine(int batch_size, conn::ReceiveBorrowedFunc receive, int failures) {
  base::MutexLock threads_lock(receivers_mutex_);
  receivers_.emplace_back([this, batch_size, failures, fn = std::move(receive)]() mutable {
    base::SetThreadName("wg-receive");
    RoutineReceiveIncomingBorrowed(batch_size, std::move(fn), failures);
  });
}

base::Error Device::BindSetMark(std::uint32_t mark) {
  const std::vector<std::shared_ptr<Peer>> peer_list = peers_.Snapshot();
  base::MutexLock lock(net_.mutex());
  if (net_.fwmark() == mark) return {};
  net_.set_fwmark(mark);
  if (IsUp() && net_.bind()) {
    if (base::Error err = net_.bind()->SetMark(mark); !err.ok()) return err;
  }
  for (const auto& peer : peer_list) peer->MarkEndpointSrcForClearing();
  return {};
}

// --- per-peer operations ---

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  if (!IsUp()) return;
  base::ReaderLock lock(peers_.mutex());
  for (const auto& [pk, peer] : peers_.entries()) {
    const std::shared_ptr<Keypair> current = peer->keypairs.Current();
    if (current && Clock::now() - current->created <= kRejectAfterTime) peer->SendKeepalive();
  }
}

void Device::DisableSomeRoamingForBrokenMobileSemantics() {
  net_.MarkRoamingBroken();
  base::ReaderLock lock(peers_.mutex());
  for (const auto& [pk, peer] : peers_.entries()) {
    base::MutexLock endpoint_lock(peer->endpoint.mutex);
    peer->endpoint.disable_roaming = peer->endpoint.val != nullptr;
  }
}

bool Device::SendKeepaliveToPeer(const NoisePublicKey& pk) {
  if (!IsUp()) return false;
  const std::shared_ptr<Peer> peer = LookupPeer(pk);
  if (!peer || !peer->is_running.load()) return false;
  peer->SendKeepalive();
  return true;
}

// --- TUN events ---

void Device::RoutineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  const std::shared_ptr<base::Chan<tun::Event>> events = tun_.device()->Events();
  while (std::optional<tun::Event> event = events->Recv()) {
    if ((*event & tun::kEventMTUUpdate) != 0) {
      base::Result<int> mtu = tun_.device()->MTU();
      if (!mtu.ok()) {
        log_.Errorf("Failed to load updated MTU of device: {}", mtu.error().Message());
        continue;
      }
      if (*mtu < 0) {
        log_.Errorf("MTU not updated to negative value: {}", *mtu);
        continue;
      }
      std::string too_large;
      int value = *mtu;
      if (value > kMaxContentSize) {
        too_large = fmt::format(" (too large, capped at {})", kMaxContentSize);
        value = kMaxContentSize;
      }
      if (tun_.SetMTU(value)) log_.Verbosef("MTU updated: {}{}", value, too_large);
    }
    if ((*event & tun::kEventUp) != 0) {
      log_.Verbosef("Interface up requested");
      Up().IgnoreError();  // a failure is logged on the way
    }
    if ((*event & tun::kEventDown) != 0) {
      log_.Verbosef("Interface down requested");
      Down().IgnoreError();  // a failure is logged on the way
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace cv::wireguard::device
