#include "wireguard/device/sequencer.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "base/executor.h"
#include "wireguard/device/device.h"
#include "wireguard/device/peer.h"

namespace cv::wireguard::device {
namespace {

// A finished batch can be taken: the worker has released its signal, which this acquires.
template <class Container>
bool Ready(Container* container) {
  return container == nullptr || container->mutex.try_acquire();
}

// Runs fn on strand with the peer held; counted so that Close can wait for it.
template <class Strand, class Fn>
void PostCounted(Strand& strand, std::shared_ptr<Peer> peer, Fn fn) {
  Device& device = *peer->device;
  device.sequential_tasks.Add();
  boost::asio::post(strand, [peer = std::move(peer), fn, &device]() mutable {
    fn(*peer);
    peer.reset();  // a last reference ends the peer here, while the device still waits
    device.sequential_tasks.Done();
  });
}

}  // namespace

PeerSequencer::PeerSequencer(Peer& peer, int batch_size)
    : peer_(peer),
      send_strand_(boost::asio::make_strand(base::Executor::Get().io())),
      receive_strand_(boost::asio::make_strand(base::Executor::Get().io())) {
  send_buffers_.reserve(batch_size);
  write_buffers_.reserve(batch_size);
  copy_buffers_.reserve(batch_size);
}

void PeerSequencer::Start() {
  peer_.device->log.Verbosef("{} - Routine: sequential sender - started", peer_.String());
  peer_.device->log.Verbosef("{} - Routine: sequential receiver - started", peer_.String());
}

void PeerSequencer::Stop() {
  peer_.queue.outbound->Send(nullptr);
  peer_.queue.inbound->Send(nullptr);
  PostSendFlush(peer_.shared_from_this());
  PostReceiveFlush(peer_.shared_from_this());
}

void PeerSequencer::PostSendFlush(std::shared_ptr<Peer> peer) {
  PeerSequencer& self = *peer->sequencer;
  PostCounted(self.send_strand_, std::move(peer), [](Peer& p) { p.sequencer->FlushOutbound(); });
}

void PeerSequencer::PostReceiveFlush(std::shared_ptr<Peer> peer) {
  PeerSequencer& self = *peer->sequencer;
  PostCounted(self.receive_strand_, std::move(peer), [](Peer& p) { p.sequencer->FlushInbound(); });
}

void PeerSequencer::FlushOutbound() {
  bool sent = false;
  while (std::optional<QueueOutboundElementsContainer*> next =
             peer_.queue.outbound->TryRecvIf(Ready<QueueOutboundElementsContainer>)) {
    if (*next == nullptr) {
      peer_.device->log.Verbosef("{} - Routine: sequential sender - stopped", peer_.String());
      peer_.stopping.Done();
      return;
    }
    SendBatch(*next);
    sent = true;
  }
  // Batches that found the queues full stayed staged: there is room for them now.
  if (sent && peer_.queue.staged->Size() > 0) peer_.SendStagedPackets();
}

void PeerSequencer::FlushInbound() {
  while (std::optional<QueueInboundElementsContainer*> next =
             peer_.queue.inbound->TryRecvIf(Ready<QueueInboundElementsContainer>)) {
    if (*next == nullptr) {
      peer_.device->log.Verbosef("{} - Routine: sequential receiver - stopped", peer_.String());
      peer_.stopping.Done();
      return;
    }
    ReceiveBatch(*next);
  }
}

}  // namespace cv::wireguard::device
