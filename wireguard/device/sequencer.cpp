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

}  // namespace

PeerSequencer::PeerSequencer(Peer& peer, int batch_size) : peer_(peer) {
  send_buffers_.reserve(batch_size);
  write_buffers_.reserve(batch_size);
  copy_buffers_.reserve(batch_size);
}

void PeerSequencer::Start() {
  peer_.device->log().Verbosef("{} - Routine: sequential sender - started", peer_.String());
  peer_.device->log().Verbosef("{} - Routine: sequential receiver - started", peer_.String());
}

void PeerSequencer::Stop() {
  peer_.queue.outbound->Send(nullptr);
  peer_.queue.inbound->Send(nullptr);
  PostSendFlush(peer_.shared_from_this());
  PostReceiveFlush(peer_.shared_from_this());
}

void PeerSequencer::PostSendFlush(std::shared_ptr<Peer> peer, Caller caller) {
  Schedule(std::move(peer), &PeerSequencer::send_lane_, &PeerSequencer::FlushOutbound, caller);
}

void PeerSequencer::PostReceiveFlush(std::shared_ptr<Peer> peer, Caller caller) {
  Schedule(std::move(peer), &PeerSequencer::receive_lane_, &PeerSequencer::FlushInbound, caller);
}

void PeerSequencer::Schedule(std::shared_ptr<Peer> peer, Lane PeerSequencer::*lane, Flush flush,
                             Caller caller) {
  if ((peer->sequencer.get()->*lane).fetch_add(1, std::memory_order_acq_rel) != 0) return;
  peer->device->sequential_tasks_.Add();
  if (caller != Caller::kOther) {
    Run(std::move(peer), lane, flush, caller);
    return;
  }
  boost::asio::post(base::Executor::Get().io(), [peer = std::move(peer), lane, flush]() mutable {
    Run(std::move(peer), lane, flush, Caller::kOther);
  });
}

void PeerSequencer::Run(std::shared_ptr<Peer> peer, Lane PeerSequencer::*lane, Flush flush,
                        Caller caller) {
  Device& device = *peer->device;
  PeerSequencer& self = *peer->sequencer;
  Lane& asked = self.*lane;
  int taken = asked.load(std::memory_order_acquire);
  for (;;) {
    (self.*flush)();
    const int left = asked.fetch_sub(taken, std::memory_order_acq_rel) - taken;
    if (left == 0) break;
    if (caller == Caller::kQuiet) {
      // The caller goes back to its own work; the run it still counts moves to the executor.
      boost::asio::post(base::Executor::Get().io(),
                        [peer = std::move(peer), lane, flush]() mutable {
                          Run(std::move(peer), lane, flush, Caller::kOther);
                        });
      return;
    }
    taken = left;
  }
  peer.reset();  // a last reference ends the peer here, while the device still waits
  device.sequential_tasks_.Done();
}

void PeerSequencer::FlushOutbound() {
  bool sent = false;
  while (std::optional<QueueOutboundElementsContainer*> next =
             peer_.queue.outbound->TryRecvIf(Ready<QueueOutboundElementsContainer>)) {
    if (*next == nullptr) {
      peer_.device->log().Verbosef("{} - Routine: sequential sender - stopped", peer_.String());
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
      peer_.device->log().Verbosef("{} - Routine: sequential receiver - stopped", peer_.String());
      peer_.stopping.Done();
      return;
    }
    ReceiveBatch(*next);
  }
}

}  // namespace cv::wireguard::device
