// The send path: the TUN reader picks each packet's peer by its destination, batches are staged
// per peer until a usable keypair exists, get their counters, are encrypted on the encryption
// workers and leave in order through the peer's sequential sender. Also the handshake messages,
// cookie replies and keepalives.
#include <algorithm>
#include <array>
#include <boost/endian/conversion.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "wireguard/device/device.h"
#include "wireguard/device/padding.h"
#include "wireguard/device/sequencer.h"
#include "wireguard/tun/segment.h"
#include "wireguard/tun/tun.h"
#include "wireguard/tun/virtio_hdr.h"

namespace cv::wireguard::device {
namespace {

constexpr std::size_t kKeepaliveDatagramSize = kMessageTransportSize;
constexpr auto kMaxContent = static_cast<std::size_t>(kMaxContentSize);

// Drops a batch that was queued for its peer's sequential sender but cannot reach a worker (the
// encryption queue has closed, or is full for a sender that must not wait): its elements go back
// and the emptied batch is released for the sender to discard.
void AbandonQueuedBatch(Device& device, QueueOutboundElementsContainer* container) {
  Pools& pools = *device.pools();
  device.CountDropped(container->elems.size());
  for (QueueOutboundElement* element : container->elems) {
    if (element->buffer != nullptr) pools.PutMessageBuffer(element->buffer);
    pools.PutOutboundElement(element);
  }
  container->elems.clear();
  std::shared_ptr<Peer> peer = container->peer->shared_from_this();
  container->mutex.release();
  PeerSequencer::PostSendFlush(std::move(peer));
}

// Gives the elements of a batch's unsplit runs their segments, in order, and returns the runs'
// buffers to the pools.
void SplitUnsplitBatch(Pools& pools, QueueOutboundElementsContainer& container) {
  if (container.unsplit.empty()) return;
  thread_local std::vector<std::span<std::uint8_t>> buffers;
  thread_local std::vector<std::size_t> sizes;
  for (const UnsplitRun& run : container.unsplit) {
    buffers.resize(run.segments);
    sizes.assign(run.segments, 0);
    for (std::size_t i = 0; i < run.segments; ++i) {
      buffers[i] = std::span<std::uint8_t>(container.elems.at(run.first + i)->buffer->data(),
                                           kMessageTransportHeaderSize + kMaxContent);
    }
    const std::span<const std::uint8_t> bytes(run.bytes->data(), run.size);
    // The reader counted the segments for buffers of this size, so the split fills them all.
    static_cast<void>(tun::SplitPacket(
        tun::DecodeVirtioNetHdr(bytes.first<tun::kVirtioNetHdrSize>()),
        bytes.subspan(tun::kVirtioNetHdrSize), buffers, sizes, kMessageTransportHeaderSize));
    for (std::size_t i = 0; i < run.segments; ++i) {
      QueueOutboundElement* element = container.elems.at(run.first + i);
      element->packet =
          std::span<std::uint8_t>(element->buffer->data() + kMessageTransportHeaderSize, sizes[i]);
    }
    pools.PutUnsplitBuffer(run.bytes);
  }
  container.unsplit.clear();
}

// The peer's current keypair when packets may be sealed with it now, else none.
std::shared_ptr<Keypair> SendingKeypair(Peer& peer) {
  std::shared_ptr<Keypair> keypair = peer.keypairs.Current();
  if (!keypair || keypair->send_nonce.load() >= kRejectAfterMessages ||
      Clock::now() - keypair->created >= kRejectAfterTime) {
    return nullptr;
  }
  return keypair;
}

// Seals every packet of a locked batch in place, then finishes the batch: its signal released
// and its peer's sequential sender asked for a flush, which runs on the calling thread (as the
// caller's kind allows) when the sender is idle.
void EncryptBatch(Device& device, QueueOutboundElementsContainer* container,
                  PeerSequencer::Caller caller) {
  SplitUnsplitBatch(*device.pools(), *container);
  const auto mtu = static_cast<std::size_t>(std::max(0, device.MTU()));
  // Every packet of a batch has the same keypair. The run ends before the flush, which may seal
  // control messages on this thread.
  std::optional<AeadRun> run;
  if (!container->elems.empty()) {
    run.emplace(container->elems.front()->keypair->send, AeadRun::Direction::kSeal,
                container->elems.size());
  }
  for (QueueOutboundElement* element : container->elems) {
    std::uint8_t* datagram = element->buffer->data();
    boost::endian::store_little_u32(datagram, kMessageTransportType);
    boost::endian::store_little_u32(datagram + 4, element->keypair->remote_index);
    boost::endian::store_little_u64(datagram + 8, element->nonce);
    const std::size_t padding = CalculatePaddingSize(element->packet.size(), mtu);
    std::uint8_t* content = datagram + kMessageTransportHeaderSize;
    std::fill_n(content + element->packet.size(), padding, 0);
    const std::size_t padded = element->packet.size() + padding;
    run->Seal(std::span<std::uint8_t>(content, padded + kAeadTagSize), element->nonce,
              std::span<const std::uint8_t>(content, padded));
    element->packet = std::span<std::uint8_t>(datagram, kMessageTransportSize + padded);
  }
  run.reset();
  std::shared_ptr<Peer> peer = container->peer->shared_from_this();
  container->mutex.release();
  PeerSequencer::PostSendFlush(std::move(peer), caller);
}

// Puts a locked batch on its peer's outbound queue and then on the encryption queue. Without
// waiting, a batch whose room a concurrent sender took is dropped, and one that the encryption
// queue refuses (full or closed) is abandoned. A sender of packets from the TUN device seals a
// single packet itself while the workers have nothing queued: on a quiet tunnel a hand-off to a
// sleeping worker would cost more than the sealing.
void QueueForEncryption(Peer& peer, QueueOutboundElementsContainer* container, QueueWait wait) {
  Device& device = *peer.device;
  container->peer = &peer;
  if (wait == QueueWait::kForRoom) {
    peer.queue.outbound->Send(container);
  } else if (!peer.queue.outbound->TrySend(container)) {
    device.CountDropped(container->elems.size());
    device.pools()->PutOutboundBatch(container);
    return;
  }
  if (wait != QueueWait::kNever && container->elems.size() <= kQuietBatchSize &&
      device.queues().encryption()->Size() == 0) {
    EncryptBatch(device, container, PeerSequencer::Caller::kQuiet);
    return;
  }
  const bool queued = wait == QueueWait::kForRoom
                          ? device.queues().encryption()->Send(container)
                          : device.queues().encryption()->TrySend(container);
  if (!queued) AbandonQueuedBatch(device, container);
}

}  // namespace

std::size_t CalculatePaddingSize(std::size_t size, std::size_t mtu) {
  const auto round_up = [](std::size_t n) {
    return (n + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  };
  std::size_t padding = 0;
  if (mtu == 0) {
    padding = round_up(size) - size;
  } else {
    const std::size_t last_unit = size > mtu ? size % mtu : size;
    padding = std::min(round_up(last_unit), mtu) - last_unit;
  }
  // A packet longer than the MTU (the host may raise the interface's MTU behind the engine's
  // back) must not be padded past the end of its message buffer.
  const std::size_t room = size < kMaxContent ? kMaxContent - size : 0;
  return std::min(padding, room);
}

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* element = pool_->GetOutboundElement();
  element->buffer = pool_->GetMessageBuffer();
  element->nonce = 0;
  return element;
}

void Device::RoutineReadFromTUN() {
  log_.Verbosef("Routine: TUN reader - started");
  const auto batch_size = static_cast<std::size_t>(BatchSize());
  tun::NonBlockingReader* const nonblocking = tun_read_.nonblocking;
  {
    base::MutexLock lock(tun_read_.mutex);
    tun_read_.elements.resize(batch_size);
    tun_read_.buffers.resize(batch_size);
    tun_read_.sizes.resize(batch_size);
    tun_read_.batches.reserve(batch_size);
    tun_read_.taken.resize(batch_size);
    for (std::size_t i = 0; i < batch_size; ++i) tun_read_.taken[i] = i;
    PlaceTUNReadElements();
    tun_read_.open = true;
  }

  base::Error read_error;
  const bool in_wait_loop = wait_loop_.changed.valid();  // set before this task started
  if (in_wait_loop) read_error = RunWaitLoop();
  while (!in_wait_loop) {
    tun::BatchResult read;
    if (nonblocking == nullptr) {
      read = ReadAndStageTUNAlone();
    } else {
      base::MutexLock lock(tun_read_.mutex);
      read = ReadTUNLocked(false);
      if (!ReadBroughtLocked(read) && read.error.ok()) {
        lock.Unlock();
        read_error = nonblocking->WaitForRead();
        if (read_error.ok()) continue;
        break;
      }
      StageTUNReadLocked(read, QueueWait::kForRoom);
    }
    if (read.error.Is(tun::ErrTooManySegments)) continue;
    if (!read.error.ok()) {
      read_error = read.error;
      break;
    }
  }

  if (!IsClosed()) {
    if (!base::Is(read_error, tun::ErrClosed)) {
      log_.Errorf("Failed to read packet from TUN device: {}", read_error.Message());
    }
    base::MutexLock lock(closer_mutex_);
    if (!closer_.joinable())
      closer_ = std::jthread([this] {
        base::SetThreadName("wg-closer");
        Close();
      });
  }
  {
    base::MutexLock lock(tun_read_.mutex);
    tun_read_.open = false;
    for (QueueOutboundElement* element : tun_read_.elements) {
      pool_->PutMessageBuffer(element->buffer);
      pool_->PutOutboundElement(element);
    }
    tun_read_.elements.clear();
    tun_read_.buffers.clear();
  }
  log_.Verbosef("Routine: TUN reader - stopped");
  state_.stopping.Done();
  queue_.encryption()->WriterDone();
}

bool Device::ReadBroughtLocked(const tun::BatchResult& read) const {
  return read.count > 0 || tun_read_.unsplit_count > 0;
}

void Device::PlaceTUNReadElements() {
  if (tun_read_.taken.empty()) return;
  std::vector<QueueOutboundElement*>& fresh = tun_read_.fresh;
  fresh.resize(tun_read_.taken.size());
  pool_->GetOutboundElements(fresh);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const std::size_t slot = tun_read_.taken[i];
    QueueOutboundElement* element = fresh[i];
    element->nonce = 0;
    tun_read_.elements[slot] = element;
    // Room for the largest content, so that header, padding and tag fit the buffer.
    tun_read_.buffers[slot] =
        std::span<std::uint8_t>(element->buffer->data(), kMessageTransportHeaderSize + kMaxContent);
  }
  tun_read_.taken.clear();
}

tun::BatchResult Device::ReadTUNLocked(bool wait) {
  if (wait)
    return tun_.device()->Read(tun_read_.buffers, tun_read_.sizes, kMessageTransportHeaderSize);
  if (tun_read_.unsplit_reader == nullptr) {
    return tun_read_.nonblocking->TryRead(tun_read_.buffers, tun_read_.sizes,
                                          kMessageTransportHeaderSize);
  }
  // Reads on after each large packet handed over whole until the ring is empty or the read holds
  // a batch's worth of packets.
  const std::span<std::span<std::uint8_t>> buffers(tun_read_.buffers);
  const std::span<std::size_t> sizes(tun_read_.sizes);
  std::size_t count = 0;
  std::size_t segments = 0;
  tun_read_.unsplit_count = 0;
  while (count < buffers.size()) {
    if (tun_read_.unsplit.size() == tun_read_.unsplit_count) tun_read_.unsplit.emplace_back();
    TunRead::Unsplit& next = tun_read_.unsplit[tun_read_.unsplit_count];
    const tun::BatchResult read = tun_read_.unsplit_reader->TryReadUnsplit(
        buffers.subspan(count), sizes.subspan(count), kMessageTransportHeaderSize, next.packet);
    count += read.count;
    if (next.packet.segments > 0) {
      next.slot = count;
      segments += next.packet.segments;
      ++tun_read_.unsplit_count;
    }
    if (!read.error.ok()) return {count, read.error};
    if (next.packet.segments == 0 || count + segments >= buffers.size()) break;
  }
  return {count, {}};
}

std::span<const std::uint8_t> Device::TUNPacketDestination(std::span<const std::uint8_t> packet) {
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < 20) return {};
      return packet.subspan(16, 4);
    case 6:
      if (packet.size() < 40) return {};
      return packet.subspan(24, 16);
    default:
      log_.Verbosef("Received packet with unknown IP version");
      return {};
  }
}

QueueOutboundElementsContainer* Device::TUNReadBatchLocked(const std::shared_ptr<Peer>& peer) {
  std::vector<TunRead::PeerBatch>& batches = tun_read_.batches;
  auto found = std::find_if(batches.begin(), batches.end(),
                            [&](const TunRead::PeerBatch& b) { return b.peer == peer; });
  if (found != batches.end()) return found->container;
  batches.push_back({peer, pool_->GetOutboundElementsContainer()});
  return batches.back().container;
}

void Device::StageUnsplitLocked(TunRead::Unsplit& unsplit, TunRead::LastLookup& last) {
  tun::UnsplitPacket& packet = unsplit.packet;
  const std::size_t segments = packet.segments;
  packet.segments = 0;
  const std::span<const std::uint8_t> ip =
      std::span<const std::uint8_t>(packet.bytes.data(), packet.size)
          .subspan(tun::kVirtioNetHdrSize);
  const std::span<const std::uint8_t> destination = TUNPacketDestination(ip);
  if (destination.empty()) return;
  last.Lookup(*this, destination);
  if (!last.peer) return;
  if (last.batch == nullptr) last.batch = TUNReadBatchLocked(last.peer);
  std::vector<QueueOutboundElement*>& elems = last.batch->elems;
  const std::size_t first = elems.size();
  elems.resize(first + segments);
  pool_->GetOutboundElements(std::span(elems).subspan(first));
  for (std::size_t i = first; i < elems.size(); ++i) elems[i]->nonce = 0;
  std::vector<std::uint8_t>* bytes = pool_->GetUnsplitBuffer();
  std::swap(*bytes, packet.bytes);
  last.batch->unsplit.push_back(
      {.first = first, .segments = segments, .size = packet.size, .bytes = bytes});
  packet.size = 0;
}

void Device::TunRead::LastLookup::Lookup(Device& device,
                                         std::span<const std::uint8_t> destination) {
  if (std::ranges::equal(destination, address)) return;
  peer = device.allowed_ips().Lookup(destination);
  std::ranges::copy(destination, storage.begin());
  address = std::span<const std::uint8_t>(storage).first(destination.size());
  batch = nullptr;
}

void Device::StageTUNReadLocked(const tun::BatchResult& read, QueueWait wait) {
  std::vector<TunRead::PeerBatch>& batches = tun_read_.batches;
  // The segments of one large read go to one address: consecutive packets to the address of the
  // one before share its lookup and its batch.
  TunRead::LastLookup last;
  // The large packets handed over whole, each in its place among the others.
  std::size_t next_unsplit = 0;
  const auto stage_unsplit_before = [&](std::size_t slot) REQUIRES(tun_read_.mutex) {
    for (; next_unsplit < tun_read_.unsplit_count && tun_read_.unsplit[next_unsplit].slot <= slot;
         ++next_unsplit) {
      StageUnsplitLocked(tun_read_.unsplit[next_unsplit], last);
    }
  };
  for (std::size_t i = 0; i < read.count && i < tun_read_.elements.size(); ++i) {
    stage_unsplit_before(i);
    const std::size_t size = tun_read_.sizes[i];
    if (size == 0) continue;
    if (size > kMaxContent) {
      ++dropped_;  // more than the buffer holds: a device that broke its contract
      continue;
    }
    QueueOutboundElement* element = tun_read_.elements[i];
    element->packet =
        std::span<std::uint8_t>(element->buffer->data() + kMessageTransportHeaderSize, size);
    const std::span<const std::uint8_t> destination = TUNPacketDestination(element->packet);
    if (destination.empty()) continue;
    last.Lookup(*this, destination);
    if (!last.peer) continue;
    if (last.batch == nullptr) last.batch = TUNReadBatchLocked(last.peer);
    last.batch->elems.push_back(element);
    tun_read_.taken.push_back(i);
  }
  stage_unsplit_before(SIZE_MAX);
  tun_read_.unsplit_count = 0;
  PlaceTUNReadElements();
  for (TunRead::PeerBatch& batch : batches) {
    if (batch.peer->is_running.load()) {
      // A batch that waits for a handshake is split now: its runs would hold large buffers.
      if (!batch.container->unsplit.empty() &&
          (batch.peer->queue.staged->Size() > 0 || !SendingKeypair(*batch.peer))) {
        SplitUnsplitBatch(*pool_, *batch.container);
      }
      batch.peer->StagePackets(batch.container);
      batch.peer->SendStagedPackets(wait);
    } else {
      dropped_ += batch.container->elems.size();
      pool_->PutOutboundBatch(batch.container);
    }
  }
  batches.clear();
  if (read.error.Is(tun::ErrTooManySegments)) {
    log_.Verbosef("Dropped some packets from multi-segment read: {}", read.error.Message());
  }
}

void Device::ReadFromTUNInline() {
  if (tun_read_.nonblocking == nullptr) return;
  base::MutexTryLock lock(tun_read_.mutex);
  if (!lock.owns_lock()) return;
  // Other errors are the reader's to report: it meets them on its next read.
  if (tun_read_.open) StageTUNReadLocked(ReadTUNLocked(false), QueueWait::kNeverSealQuiet);
}

// Only shared reads need the lock; a device without them is read by the TUN reader alone, and
// waiting.
tun::BatchResult Device::ReadAndStageTUNAlone() NO_THREAD_SAFETY_ANALYSIS {
  tun::BatchResult read = ReadTUNLocked(true);
  StageTUNReadLocked(read, QueueWait::kForRoom);
  return read;
}

void Peer::StagePackets(QueueOutboundElementsContainer* container) {
  while (!queue.staged->TrySend(container)) {
    if (std::optional<QueueOutboundElementsContainer*> oldest = queue.staged->TryRecv()) {
      device->CountDropped((*oldest)->elems.size());
      device->pools()->PutOutboundBatch(*oldest);
    }
  }
}

void Peer::FlushStagedPackets() {
  while (std::optional<QueueOutboundElementsContainer*> staged = queue.staged->TryRecv()) {
    device->pools()->PutOutboundBatch(*staged);
  }
}

void Peer::SendKeepalive() {
  if (queue.staged->Size() == 0 && is_running.load()) {
    QueueOutboundElement* element = device->NewOutboundElement();
    element->packet =
        std::span<std::uint8_t>(element->buffer->data() + kMessageTransportHeaderSize, 0);
    QueueOutboundElementsContainer* container = device->pools()->GetOutboundElementsContainer();
    container->elems.push_back(element);
    if (queue.staged->TrySend(container)) {
      device->log().Verbosef("{} - Sending keepalive packet", String());
    } else {
      device->pools()->PutOutboundBatch(container);
    }
  }
  SendStagedPackets();
}

void Peer::SendStagedPackets(QueueWait wait) {
  for (;;) {
    if (queue.staged->Size() == 0 || !device->IsUp()) return;
    const std::shared_ptr<Keypair> keypair = SendingKeypair(*this);
    if (!keypair) {
      SendHandshakeInitiation(false).IgnoreError();
      return;
    }
    for (;;) {
      if (wait != QueueWait::kForRoom &&
          (queue.outbound->Full() || device->queues().encryption()->Full())) {
        return;  // stays staged until the sequential sender has made room
      }
      std::optional<QueueOutboundElementsContainer*> staged = queue.staged->TryRecv();
      if (!staged) return;
      QueueOutboundElementsContainer* container = *staged;
      QueueOutboundElementsContainer* overflow = nullptr;
      std::size_t kept = 0;
      for (QueueOutboundElement* element : container->elems) {
        element->peer = this;
        const std::uint64_t nonce = keypair->send_nonce.fetch_add(1);
        if (nonce >= kRejectAfterMessages) {
          keypair->send_nonce = kRejectAfterMessages;
          if (overflow == nullptr) {
            // The batch parts here, its runs must not: every element is still in place.
            SplitUnsplitBatch(*device->pools(), *container);
            overflow = device->pools()->GetOutboundElementsContainer();
          }
          overflow->elems.push_back(element);
          continue;
        }
        element->nonce = nonce;
        element->keypair = keypair;
        container->elems[kept++] = element;
      }
      container->mutex.acquire();
      container->elems.resize(kept);
      if (overflow != nullptr) StagePackets(overflow);
      if (kept == 0) {
        device->pools()->PutOutboundElementsContainer(container);
        break;  // the keypair is exhausted: the outer loop starts a handshake
      }
      if (is_running.load()) {
        QueueForEncryption(*this, container, wait);
      } else {
        device->CountDropped(container->elems.size());
        device->pools()->PutOutboundBatch(container);
      }
      if (overflow != nullptr) break;
    }
  }
}

void Device::RoutineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker {} - started", id);
  while (std::optional<QueueOutboundElementsContainer*> next = queue_.encryption()->Recv()) {
    EncryptBatch(*this, *next, PeerSequencer::Caller::kWorker);
  }
  log_.Verbosef("Routine: encryption worker {} - stopped", id);
}

void PeerSequencer::SendBatch(QueueOutboundElementsContainer* container) {
  Pools& pools = *peer_.device->pools();
  if (!peer_.is_running.load() || container->elems.empty()) {
    pools.PutOutboundBatch(container);
    return;
  }
  send_buffers_.clear();
  bool data_sent = false;
  for (const QueueOutboundElement* element : container->elems) {
    send_buffers_.push_back(element->packet);
    if (element->packet.size() != kKeepaliveDatagramSize) data_sent = true;
  }
  peer_.TimersAnyAuthenticatedPacketSent();
  base::Error err = peer_.SendBuffers(send_buffers_);
  if (data_sent) peer_.TimersDataSent();
  send_buffers_.clear();
  pools.PutOutboundBatch(container);
  if (const auto* gso = err.As<conn::ErrUDPGSODisabled>()) {
    peer_.device->log().Verbosef("{}", gso->Message());
    err = gso->retry_err();
  }
  if (!err.ok()) {
    peer_.device->log().Verbosef("{} - Failed to send data packets: {}", peer_.String(),
                                 err.Message());
    return;
  }
  peer_.KeepKeyFreshSending();
}

base::Error Peer::SendHandshakeInitiation(bool is_retry) {
  if (!is_retry) timers.handshake_attempts = 0;
  {
    base::ReaderLock lock(handshake.mutex);
    if (Clock::now() - handshake.last_sent_handshake < kRekeyTimeout) return {};
  }
  {
    base::MutexLock lock(handshake.mutex);
    if (Clock::now() - handshake.last_sent_handshake < kRekeyTimeout) return {};
    handshake.last_sent_handshake = Clock::now();
  }
  device->log().Verbosef("{} - Sending handshake initiation", String());
  base::Result<MessageInitiation> msg = device->CreateMessageInitiation(shared_from_this());
  if (!msg.ok()) {
    device->log().Errorf("{} - Failed to create initiation message: {}", String(),
                         msg.error().Message());
    return msg.error();
  }
  auto bytes = msg->Marshal();
  cookie_generator.AddMacs(bytes);
  TimersAnyAuthenticatedPacketSent();
  const std::span<const std::uint8_t> buffers[] = {bytes};
  base::Error err = SendBuffers(buffers);
  if (!err.ok()) {
    device->log().Verbosef("{} - Failed to send handshake initiation: {}", String(), err.Message());
  }
  TimersHandshakeInitiated();
  return err;
}

base::Error Peer::SendHandshakeResponse() {
  {
    base::MutexLock lock(handshake.mutex);
    handshake.last_sent_handshake = Clock::now();
  }
  device->log().Verbosef("{} - Sending handshake response", String());
  base::Result<MessageResponse> msg = device->CreateMessageResponse(shared_from_this());
  if (!msg.ok()) {
    device->log().Errorf("{} - Failed to create response message: {}", String(),
                         msg.error().Message());
    return msg.error();
  }
  auto bytes = msg->Marshal();
  cookie_generator.AddMacs(bytes);
  if (base::Error err = BeginSymmetricSession(); !err.ok()) {
    device->log().Errorf("{} - Failed to derive keypair: {}", String(), err.Message());
    return err;
  }
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketSent();
  const std::span<const std::uint8_t> buffers[] = {bytes};
  base::Error err = SendBuffers(buffers);
  if (!err.ok()) {
    device->log().Verbosef("{} - Failed to send handshake response: {}", String(), err.Message());
  }
  return err;
}

base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& element) {
  log_.Verbosef("Sending cookie response for denied handshake message for {}",
                element.endpoint->DstToString());
  const std::uint32_t sender = boost::endian::load_little_u32(element.packet.data() + 4);
  base::Result<MessageCookieReply> reply =
      cookie_checker_.CreateReply(element.packet, sender, element.endpoint->DstToBytes());
  if (!reply.ok()) {
    log_.Errorf("Failed to create cookie reply: {}", reply.error().Message());
    return reply.error();
  }
  const auto bytes = reply->Marshal();
  const std::span<const std::uint8_t> buffers[] = {bytes};
  if (!net_.bind()) return {};
  base::Error err = net_.bind()->Send(buffers, element.endpoint);
  if (err) log_.Verbosef("Failed to send cookie reply: {}", err.Message());
  return err;
}

void Peer::KeepKeyFreshSending() {
  const std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair) return;
  if (keypair->send_nonce.load() > kRekeyAfterMessages ||
      (keypair->is_initiator && Clock::now() - keypair->created > kRekeyAfterTime)) {
    SendHandshakeInitiation(false).IgnoreError();
  }
}

}  // namespace cv::wireguard::device
