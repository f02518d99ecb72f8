// A running peer's sequential sender and receiver, one lane each. Batches enter the peer's
// outbound or inbound queue in order and are finished by the device workers in any order; the
// worker that finishes a batch schedules a flush of the lane, and the flush hands on every
// finished batch at the head of the queue, stopping at the first one still being worked on
// (whose worker schedules the next flush). A null batch is the stop marker: the flush that takes
// it ends the task (Peer::stopping).
//
// A lane is a strand without a queue: it counts the flushes asked of it, and whoever finds it
// idle runs them, so no two flushes of a lane ever overlap and each one sees what the one before
// did. A device worker that finds it idle keeps it and runs the flushes on its own thread until
// none is asked any more: batches that finish while it flushes leave without a hand-off to
// another thread. A thread that sealed or opened a quiet batch itself runs one flush at once (so
// a quiet tunnel passes a packet on without waking another thread) and leaves what was asked in
// the meantime to a run on the process executor, since it has its own work to go back to; other
// callers always post that run. Every run holds the peer and is counted in the device's
// sequential_tasks, so no run outlives the device.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/device/element.h"

namespace cv::wireguard::device {

struct Peer;

class PeerSequencer {
 public:
  // Who asks for a flush: a device worker, which runs the lane while it is asked; the TUN reader
  // or a receive routine after a quiet batch, which runs one flush; or anyone else, who posts.
  enum class Caller { kWorker, kQuiet, kOther };

  PeerSequencer(Peer& peer, int batch_size);

  // Logs the start of both tasks.
  void Start();
  // Queues the stop markers; the caller then waits for Peer::stopping.
  void Stop();

  // After a batch of peer (held by the caller) was finished.
  static void PostSendFlush(std::shared_ptr<Peer> peer, Caller caller = Caller::kOther);
  static void PostReceiveFlush(std::shared_ptr<Peer> peer, Caller caller = Caller::kOther);

 private:
  using Flush = void (PeerSequencer::*)();
  // Flushes asked and not yet run; the caller that raises it from 0 runs or posts them.
  using Lane = std::atomic<int>;

  static void Schedule(std::shared_ptr<Peer> peer, Lane PeerSequencer::*lane, Flush flush,
                       Caller caller);
  // Runs the flushes asked of the lane; a quiet caller runs one round and posts the rest.
  static void Run(std::shared_ptr<Peer> peer, Lane PeerSequencer::*lane, Flush flush,
                  Caller caller);

  void FlushOutbound();
  void FlushInbound();
  // The sequential sender's and receiver's work on one finished batch (send.cpp, receive.cpp).
  void SendBatch(QueueOutboundElementsContainer* container);
  void ReceiveBatch(QueueInboundElementsContainer* container);
  // The buffer for the TUN write of an accepted packet, or none (receive.cpp).
  std::span<std::uint8_t> TunWriteBuffer(QueueInboundElement& element);

  Peer& peer_;
  Lane send_lane_{0};
  Lane receive_lane_{0};
  // Owned by the sender's lane.
  std::vector<std::span<const std::uint8_t>> send_buffers_;
  // Owned by the receiver's lane.
  std::vector<std::span<std::uint8_t>> write_buffers_;
  std::vector<MessageBuffer*> copy_buffers_;
};

}  // namespace cv::wireguard::device
