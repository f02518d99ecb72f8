// The receive path: the bind lends datagrams to the receive routines, which sort them by type
// and exact length; handshake messages go to the handshake workers, transport-family messages
// (types 4 to 7) are grouped by peer, decrypted in place on the decryption workers and handled
// in order on the peer's sequential receiver, which writes data packets to the TUN device.
#include <algorithm>
#include <array>
#include <boost/endian/conversion.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "wireguard/device/control_message.h"
#include "wireguard/device/device.h"
#include "wireguard/device/extensions.h"
#include "wireguard/device/sequencer.h"

namespace cv::wireguard::device {
namespace {

constexpr int kMaxReceiveFailuresInRow = 10;
constexpr auto kReceiveRetryDelay = std::chrono::nanoseconds(333333333);
// A lent datagram this large is written to the TUN device in place.
constexpr std::size_t kMinInPlaceCapacity = 2000;
constexpr auto kKeepKeyFreshReceivingAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

// As on the send path: a batch queued for the sequential receiver whose decryption queue has
// closed goes back emptied.
void AbandonQueuedBatch(Device& device, QueueInboundElementsContainer* container) {
  Pools& pools = *device.pools();
  device.CountDropped(container->elems.size());
  for (QueueInboundElement* element : container->elems) {
    element->ReleasePacket(pools);
    pools.PutInboundElement(element);
  }
  container->elems.clear();
  std::shared_ptr<Peer> peer = container->peer->shared_from_this();
  container->mutex.release();
  PeerSequencer::PostReceiveFlush(std::move(peer));
}

// Opens every datagram of a locked batch in place, then finishes the batch: its signal released
// and its peer's sequential receiver asked for a flush, which runs on the calling thread (as the
// caller's kind allows) when the receiver is idle.
void DecryptBatch(QueueInboundElementsContainer* container, PeerSequencer::Caller caller) {
  // One run per stretch of datagrams under the same keypair (a batch may span a key rotation);
  // the run ends before the flush, which may open on this thread.
  std::optional<AeadRun> run;
  const Keypair* run_keypair = nullptr;
  for (QueueInboundElement* element : container->elems) {
    if (element->keypair.get() != run_keypair) {
      run.reset();
      run.emplace(element->keypair->receive, AeadRun::Direction::kOpen, container->elems.size());
      run_keypair = element->keypair.get();
    }
    std::uint8_t* datagram = element->packet.data();
    element->counter = boost::endian::load_little_u64(datagram + 8);
    const std::span<const std::uint8_t> sealed =
        element->packet.subspan(kMessageTransportHeaderSize);
    const std::span<std::uint8_t> plaintext(datagram + kMessageTransportHeaderSize,
                                            sealed.size() - kAeadTagSize);
    element->packet =
        run->Open(plaintext, element->counter, sealed) ? plaintext : std::span<std::uint8_t>();
  }
  run.reset();
  std::shared_ptr<Peer> peer = container->peer->shared_from_this();
  container->mutex.release();
  PeerSequencer::PostReceiveFlush(std::move(peer), caller);
}

}  // namespace

void Device::RoutineReceiveIncomingBorrowed(int batch_size, conn::ReceiveBorrowedFunc receive,
                                            int failures) {
  const std::string name = conn::PrettyName(receive);
  log_.Verbosef("Routine: receive incoming {} - started", name);
  ReceiveRound round(static_cast<std::size_t>(batch_size));
  for (;;) {
    if (failures > 0) std::this_thread::sleep_for(kReceiveRetryDelay);
    base::Result<std::size_t> received = receive(round.slots);
    if (!received.ok()) {
      if (base::Is(received.error(), conn::ErrClosed)) break;
      log_.Verbosef("Failed to receive {} packet: {}", name, received.error().Message());
      if (++failures > kMaxReceiveFailuresInRow) break;
      continue;
    }
    failures = 0;
    HandleReceived(round, *received);
  }
  EndReceiveRoutine(name);
}

void Device::EndReceiveRoutine(const std::string& name) {
  log_.Verbosef("Routine: receive incoming {} - stopped", name);
  queue_.decryption()->WriterDone();
  queue_.handshake()->WriterDone();
  net_.stopping().Done();
}

Device::ReceiveRound::ReceiveRound(std::size_t batch_size) : slots(batch_size, nullptr) {
  batches.reserve(batch_size);
}

void Device::HandleReceived(ReceiveRound& round, std::size_t received) {
  std::vector<conn::BorrowedPacket*>& slots = round.slots;
  std::vector<ReceiveRound::PeerBatch>& batches = round.batches;
  const std::size_t count = std::min(received, slots.size());
  const Clock::time_point now = Clock::now();
  // A round mostly holds runs of datagrams to one index: consecutive ones share the lookup of
  // the first and its batch.
  std::optional<std::uint32_t> last_index;
  IndexTableEntry entry;
  ReceiveRound::PeerBatch* batch = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    conn::BorrowedPacket* packet = slots[i];
    slots[i] = nullptr;
    if (packet == nullptr) continue;
    const std::span<std::uint8_t> bytes = packet->Bytes();
    if (bytes.size() < kMessageTransportSize) {
      packet->Release();
      continue;
    }
    const std::uint32_t type = boost::endian::load_little_u32(bytes.data());
    switch (type) {
      case kMessageInitiationType:
      case kMessageResponseType:
      case kMessageCookieReplyType: {
        const std::size_t want = type == kMessageInitiationType ? kMessageInitiationSize
                                 : type == kMessageResponseType ? kMessageResponseSize
                                                                : kMessageCookieReplySize;
        if (bytes.size() != want) {
          packet->Release();
        } else if (!queue_.handshake()->TrySend(
                       QueueHandshakeElement{type, bytes, packet->Endpoint(), nullptr, packet})) {
          ++dropped_;  // a full handshake queue drops the message
          packet->Release();
        }
        continue;
      }
      case kMessageProbeType:
      case kMessageProbeAckType:
        if (bytes.size() != kMessageProbeSize) {
          packet->Release();
          continue;
        }
        [[fallthrough]];
      case kMessageTransportType:
      case kMessagePeerClosingType: {
        const std::uint32_t index = boost::endian::load_little_u32(bytes.data() + 4);
        if (index != last_index) {
          entry = index_table_.Lookup(index);
          last_index = index;
          batch = nullptr;
        }
        // Accepted up to Reject-After-Time old; sending stops at exactly that age.
        if (!entry.keypair || now - entry.keypair->created > kRejectAfterTime) {
          packet->Release();
          continue;
        }
        QueueInboundElement* element = pool_->GetInboundElement();
        element->packet = bytes;
        element->keypair = entry.keypair;
        element->endpoint = packet->Endpoint();
        element->counter = 0;
        element->msg_type = type;
        element->borrowed_packet = packet;
        element->buffer = nullptr;
        if (batch == nullptr) {
          auto found =
              std::find_if(batches.begin(), batches.end(),
                           [&](const ReceiveRound::PeerBatch& b) { return b.peer == entry.peer; });
          if (found == batches.end()) {
            QueueInboundElementsContainer* container = pool_->GetInboundElementsContainer();
            container->mutex.acquire();
            batches.push_back({entry.peer, container});
            found = batches.end() - 1;
          }
          batch = &*found;
        }
        batch->container->elems.push_back(element);
        continue;
      }
      default:
        log_.Verbosef("Received message with unknown type");
        packet->Release();
    }
  }
  bool opened_here = false;
  for (ReceiveRound::PeerBatch& batch : batches) {
    if (batch.peer->is_running.load()) {
      batch.container->peer = batch.peer.get();
      batch.peer->queue.inbound->Send(batch.container);
      // A single datagram on a quiet tunnel is opened here: waking a worker would cost more.
      if (batch.container->elems.size() <= kQuietBatchSize && queue_.decryption()->Size() == 0) {
        DecryptBatch(batch.container, PeerSequencer::Caller::kQuiet);
        opened_here = true;
      } else if (!queue_.decryption()->Send(batch.container)) {
        AbandonQueuedBatch(*this, batch.container);
      }
    } else {
      dropped_ += batch.container->elems.size();
      pool_->PutInboundBatch(batch.container);
    }
  }
  batches.clear();
  // What was just written to the TUN device may have brought the host's answer.
  if (opened_here) ReadFromTUNInline();
}

void Device::RoutineDecryption(int id) {
  log_.Verbosef("Routine: decryption worker {} - started", id);
  while (std::optional<QueueInboundElementsContainer*> next = queue_.decryption()->Recv()) {
    DecryptBatch(*next, PeerSequencer::Caller::kWorker);
  }
  log_.Verbosef("Routine: decryption worker {} - stopped", id);
}

void Device::RoutineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker {} - started", id);
  while (std::optional<QueueHandshakeElement> element = queue_.handshake()->Recv()) {
    HandleHandshakeElement(*element);
    element->ReleasePacket(*pool_);
  }
  log_.Verbosef("Routine: handshake worker {} - stopped", id);
  queue_.encryption()->WriterDone();
}

void Device::HandleHandshakeElement(QueueHandshakeElement& element) {
  const std::span<const std::uint8_t> packet = element.packet;
  if (element.msg_type == kMessageInitiationType || element.msg_type == kMessageResponseType) {
    if (!cookie_checker_.CheckMAC1(packet)) {
      log_.Verbosef("Received packet with invalid mac1");
      return;
    }
    if (IsUnderLoad()) {
      if (!cookie_checker_.CheckMAC2(packet, element.endpoint->DstToBytes())) {
        SendHandshakeCookie(element).IgnoreError();  // logged by the send
        return;
      }
      if (!rate_.limiter().Allow(element.endpoint->DstIP())) return;
    }
  }
  switch (element.msg_type) {
    case kMessageInitiationType: {
      MessageInitiation msg;
      if (!msg.Unmarshal(packet)) {
        log_.Errorf("Failed to decode initiation message");
        return;
      }
      std::shared_ptr<Peer> peer = ConsumeMessageInitiation(msg);
      if (!peer) {
        log_.Verbosef("Received invalid initiation message from {}",
                      element.endpoint->DstToString());
        return;
      }
      peer->TimersAnyAuthenticatedPacketReceived();
      KickLinkWatchdog(*peer);
      peer->SetEndpointFromPacket(element.endpoint);
      log_.Verbosef("{} - Received handshake initiation", peer->String());
      peer->rx_bytes += kMessageInitiationSize;
      peer->SendHandshakeResponse().IgnoreError();
      return;
    }
    case kMessageResponseType: {
      MessageResponse msg;
      if (!msg.Unmarshal(packet)) {
        log_.Errorf("Failed to decode response message");
        return;
      }
      std::shared_ptr<Peer> peer = ConsumeMessageResponse(msg);
      if (!peer) {
        log_.Verbosef("Received invalid response message from {}", element.endpoint->DstToString());
        return;
      }
      peer->SetEndpointFromPacket(element.endpoint);
      log_.Verbosef("{} - Received handshake response", peer->String());
      peer->rx_bytes += kMessageResponseSize;
      peer->TimersAnyAuthenticatedPacketReceived();
      KickLinkWatchdog(*peer);
      if (base::Error err = peer->BeginSymmetricSession(); !err.ok()) {
        log_.Errorf("{} - Failed to derive keypair: {}", peer->String(), err.Message());
        return;
      }
      peer->TimersSessionDerived();
      peer->TimersHandshakeComplete();
      // Confirms the new keys to the responder.
      peer->SendKeepalive();
      return;
    }
    case kMessageCookieReplyType: {
      MessageCookieReply reply;
      if (!reply.Unmarshal(packet)) {
        log_.Verbosef("Failed to decode cookie reply");
        return;
      }
      IndexTableEntry entry = index_table_.Lookup(reply.Receiver);
      if (!entry.peer || !entry.peer->is_running.load()) return;
      log_.Verbosef("Receiving cookie response from {}", element.endpoint->DstToString());
      if (!entry.peer->cookie_generator.ConsumeReply(reply)) {
        log_.Verbosef("Could not decrypt invalid cookie response");
      }
      return;
    }
    default:
      log_.Errorf("Invalid packet ended up in the handshake queue");
  }
}

std::span<std::uint8_t> PeerSequencer::TunWriteBuffer(QueueInboundElement& element) {
  const std::size_t length = kMessageTransportHeaderSize + element.packet.size();
  if (element.buffer != nullptr) return std::span<std::uint8_t>(element.buffer->data(), length);
  if (element.borrowed_packet == nullptr) return {};
  if (element.borrowed_packet->Capacity() >= kMinInPlaceCapacity) {
    return std::span<std::uint8_t>(element.packet.data() - kMessageTransportHeaderSize, length);
  }
  MessageBuffer* copy = peer_.device->pools()->GetMessageBuffer();
  std::copy(element.packet.begin(), element.packet.end(),
            copy->begin() + kMessageTransportHeaderSize);
  copy_buffers_.push_back(copy);
  return std::span<std::uint8_t>(copy->data(), length);
}

void PeerSequencer::ReceiveBatch(QueueInboundElementsContainer* container) {
  Device& device = *peer_.device;
  Pools& pools = *device.pools();
  const QueueInboundElement* last_valid = nullptr;
  bool data_received = false;
  std::uint64_t received_bytes = 0;
  write_buffers_.clear();

  // The source of the last packet that passed the check below: the packets of one flow share it.
  std::array<std::uint8_t, 16> allowed_source{};
  std::span<const std::uint8_t> allowed;
  const auto source_allowed = [&](std::span<const std::uint8_t> source) {
    if (std::ranges::equal(source, allowed)) return true;
    if (device.allowed_ips().Lookup(source).get() != &peer_) return false;
    std::ranges::copy(source, allowed_source.begin());
    allowed = std::span<const std::uint8_t>(allowed_source).first(source.size());
    return true;
  };
  for (QueueInboundElement* element : container->elems) {
    if (element->packet.data() == nullptr) continue;  // failed to decrypt
    if (!element->keypair->replay_filter.ValidateCounter(element->counter, kRejectAfterMessages)) {
      continue;
    }
    if (peer_.ReceivedWithKeypair(element->keypair)) {
      peer_.SetEndpointFromPacket(element->endpoint);
      peer_.TimersHandshakeComplete();
      peer_.SendStagedPackets();
    }
    received_bytes += element->packet.size() + kMessageTransportSize;
    const std::span<std::uint8_t> plaintext = element->packet;

    switch (element->msg_type) {
      case kMessagePeerClosingType:
        device.log().Verbosef("{} - Received peer-closing notice", peer_.String());
        NotePeerClosing(peer_);
        continue;
      case kMessageProbeType:
      case kMessageProbeAckType: {
        const std::optional<std::uint64_t> decoded = DecodeProbeToken(plaintext);
        if (!decoded) continue;
        const std::uint64_t token = *decoded;
        KickLinkWatchdog(peer_);
        if (element->msg_type == kMessageProbeType) {
          device.log().Verbosef("{} - Received latency probe", peer_.String());
          HandleLatencyProbe(peer_, token);
        } else {
          device.log().Verbosef("{} - Received latency probe ack", peer_.String());
          HandleLatencyAck(peer_, token);
        }
        last_valid = element;
        continue;
      }
      default:
        break;
    }
    if (plaintext.empty()) {
      device.log().Verbosef("{} - Receiving keepalive packet", peer_.String());
      KickLinkWatchdog(peer_);
      last_valid = element;
      continue;
    }
    last_valid = element;
    data_received = true;
    std::span<const std::uint8_t> source;
    switch (plaintext[0] >> 4) {
      case 4: {
        if (plaintext.size() < 20) continue;
        const std::size_t length = boost::endian::load_big_u16(plaintext.data() + 2);
        if (length < 20 || length > plaintext.size()) continue;
        element->packet = plaintext.first(length);
        source = element->packet.subspan(12, 4);
        if (!source_allowed(source)) {
          device.log().Verbosef("IPv4 packet with disallowed source address from {}",
                                peer_.String());
          continue;
        }
        break;
      }
      case 6: {
        if (plaintext.size() < 40) continue;
        const std::size_t length = boost::endian::load_big_u16(plaintext.data() + 4) + 40;
        if (length > plaintext.size()) continue;
        element->packet = plaintext.first(length);
        source = element->packet.subspan(8, 16);
        if (!source_allowed(source)) {
          device.log().Verbosef("IPv6 packet with disallowed source address from {}",
                                peer_.String());
          continue;
        }
        break;
      }
      default:
        device.log().Verbosef("Packet with invalid IP version from {}", peer_.String());
        continue;
    }
    if (const std::span<std::uint8_t> buffer = TunWriteBuffer(*element); !buffer.empty()) {
      write_buffers_.push_back(buffer);
    }
  }

  peer_.rx_bytes += received_bytes;
  if (last_valid != nullptr) {
    peer_.SetEndpointFromPacket(last_valid->endpoint);
    peer_.KeepKeyFreshReceiving();
    peer_.TimersAnyAuthenticatedPacketReceived();
  }
  if (data_received) peer_.TimersDataReceived();
  if (!write_buffers_.empty()) {
    tun::BatchResult written =
        device.tun_.device()->Write(write_buffers_, kMessageTransportHeaderSize);
    if (!written.error.ok() && !device.IsClosed()) {
      device.log().Errorf("Failed to write packets to TUN device: {}", written.error.Message());
    }
    write_buffers_.clear();
  }
  for (MessageBuffer* copy : copy_buffers_) pools.PutMessageBuffer(copy);
  copy_buffers_.clear();
  pools.PutInboundBatch(container);
}

void Peer::KeepKeyFreshReceiving() {
  if (timers.sent_last_minute_handshake.load()) return;
  const std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (keypair && keypair->is_initiator &&
      Clock::now() - keypair->created > kKeepKeyFreshReceivingAge) {
    timers.sent_last_minute_handshake = true;
    SendHandshakeInitiation(false).IgnoreError();
  }
}

}  // namespace cv::wireguard::device
