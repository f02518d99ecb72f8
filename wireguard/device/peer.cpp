#include "wireguard/device/peer.h"

#include <utility>

#include "base/base64.h"
#include "base/mutex.h"
#include "wireguard/device/device.h"
#include "wireguard/device/latency_probe.h"
#include "wireguard/device/sequencer.h"

namespace cv::wireguard::device {

Peer::Peer(Device& owner) : device(&owner), latency(std::make_unique<LatencyProbe>()) {
  if (device->pools()) {
    queue.outbound = std::make_unique<AutodrainingOutboundQueue>(*device->pools());
    queue.inbound = std::make_unique<AutodrainingInboundQueue>(*device->pools());
  }
  queue.staged = std::make_unique<StagedQueue>(kQueueStagedSize);
}

Peer::~Peer() {
  if (device->pools()) FlushStagedPackets();
}

std::string Peer::String() const {
  // remote_static is fixed when the peer is made, so it is read without the handshake lock.
  const std::string b64 = base::Base64Encode(handshake.remote_static);
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

void Peer::Start() {
  if (device->IsClosed()) return;
  base::MutexLock state_lock(state);
  if (is_running.load()) return;
  device->log().Verbosef("{} - Starting", String());

  // A bare device has no data path: the peer only takes part in handshakes.
  if (device->pools()) {
    stopping.Wait();
    stopping.Add(2);
  }
  {
    base::MutexLock handshake_lock(handshake.mutex);
    handshake.last_sent_handshake = Clock::now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  if (device->pools()) device->queues().encryption()->AddWriters(1);
  TimersStart();
  if (device->pools()) {
    queue.inbound->Flush();
    queue.outbound->Flush();
    if (!sequencer) sequencer = std::make_unique<PeerSequencer>(*this, device->BatchSize());
    sequencer->Start();
    started = true;
  }
  is_running = true;
}

void Peer::Stop() {
  base::MutexLock state_lock(state);
  if (!is_running.exchange(false)) return;
  device->log().Verbosef("{} - Stopping", String());
  TimersStop();
  if (started) {
    sequencer->Stop();
    stopping.Wait();
    device->queues().encryption()->WriterDone();
    started = false;
  }
  ZeroAndFlushAll();
}

base::Error Peer::SendBuffers(std::span<const std::span<const std::uint8_t>> buffers) {
  if (device->IsClosed() || !device->net_.bind()) return {};
  conn::EndpointPtr target;
  {
    base::MutexLock lock(endpoint.mutex);
    if (!endpoint.val) return base::Error::New("no known endpoint for peer");
    if (endpoint.clear_src_on_tx) {
      endpoint.val->ClearSrc();
      endpoint.clear_src_on_tx = false;
    }
    target = endpoint.val;
  }
  base::Error err = device->net_.bind()->Send(buffers, target);
  if (err.ok()) {
    std::uint64_t total = 0;
    for (const auto& buffer : buffers) total += buffer.size();
    tx_bytes += total;
  }
  return err;
}

void Peer::SetEndpointFromPacket(const conn::EndpointPtr& from) {
  base::MutexLock lock(endpoint.mutex);
  if (endpoint.disable_roaming) return;
  endpoint.clear_src_on_tx = false;
  endpoint.val = from;
}

void Peer::MarkEndpointSrcForClearing() {
  base::MutexLock lock(endpoint.mutex);
  if (endpoint.val) endpoint.clear_src_on_tx = true;
}

conn::EndpointPtr Peer::Endpoint() const {
  base::MutexLock lock(endpoint.mutex);
  return endpoint.val;
}

void Peer::SetUserData(std::any value) {
  base::MutexLock lock(user_data.mutex);
  user_data.value = std::move(value);
}

std::any Peer::UserData() const {
  base::ReaderLock lock(user_data.mutex);
  return user_data.value;
}

base::Error Peer::BeginSymmetricSession() {
  base::MutexLock handshake_lock(handshake.mutex);
  Hash send_key;
  Hash receive_key;
  ZeroOnExit wipe({send_key, receive_key});
  bool is_initiator;
  switch (handshake.state) {
    case HandshakeState::kResponseConsumed:
      KDF2(send_key, receive_key, handshake.chain_key, {});
      is_initiator = true;
      break;
    case HandshakeState::kResponseCreated:
      KDF2(receive_key, send_key, handshake.chain_key, {});
      is_initiator = false;
      break;
    default:
      return base::Errorf("invalid state for keypair derivation: {}",
                          device::String(handshake.state));
  }
  Zero(handshake.chain_key);
  Zero(handshake.hash);
  Zero(handshake.local_ephemeral);
  handshake.state = HandshakeState::kZeroed;

  auto keypair = std::make_shared<Keypair>(send_key, receive_key);
  keypair->created = Clock::now();
  keypair->replay_filter.Reset();
  keypair->is_initiator = is_initiator;
  keypair->local_index = handshake.local_index;
  keypair->remote_index = handshake.remote_index;

  device->index_table().SwapIndexForKeypair(handshake.local_index, keypair);
  handshake.local_index = 0;

  base::MutexLock keypairs_lock(keypairs.mutex);
  const std::shared_ptr<Keypair> previous = keypairs.previous;
  const std::shared_ptr<Keypair> next = keypairs.next.Load();
  const std::shared_ptr<Keypair> current = keypairs.current;
  if (is_initiator) {
    if (next) {
      // Both sides initiated at once: the responder keypair was never confirmed.
      keypairs.next.Store(nullptr);
      keypairs.previous = next;
      device->DeleteKeypair(current);
    } else {
      keypairs.previous = current;
    }
    device->DeleteKeypair(previous);
    keypairs.current = std::move(keypair);
  } else {
    keypairs.next.Store(std::move(keypair));
    device->DeleteKeypair(next);
    keypairs.previous = nullptr;
    device->DeleteKeypair(previous);
  }
  return {};
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (!keypairs.NextHolds(keypair.get())) return false;
  base::MutexLock lock(keypairs.mutex);
  if (!keypairs.next.Holds(keypair.get())) return false;
  device->DeleteKeypair(keypairs.previous);
  keypairs.previous = std::move(keypairs.current);
  keypairs.current = keypair;
  keypairs.next.Store(nullptr);
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  {
    base::MutexLock lock(handshake.mutex);
    if (handshake.local_index != 0) device->index_table().Delete(handshake.local_index);
    handshake.Clear();
    // Lets the next initiation go out at once.
    handshake.last_sent_handshake = Clock::now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  base::MutexLock lock(keypairs.mutex);
  if (keypairs.current) keypairs.current->send_nonce = kRejectAfterMessages;
  if (const auto& next = keypairs.next.Load()) next->send_nonce = kRejectAfterMessages;
}

void Peer::ZeroAndFlushAll() {
  {
    base::MutexLock lock(keypairs.mutex);
    device->DeleteKeypair(keypairs.previous);
    device->DeleteKeypair(keypairs.current);
    device->DeleteKeypair(keypairs.next.Load());
    keypairs.previous = nullptr;
    keypairs.current = nullptr;
    keypairs.next.Store(nullptr);
  }
  {
    base::MutexLock lock(handshake.mutex);
    if (handshake.local_index != 0) device->index_table().Delete(handshake.local_index);
    handshake.Clear();
  }
  if (device->pools()) FlushStagedPackets();
}

}  // namespace cv::wireguard::device
