// A running peer's sequential sender and receiver as tasks on the process executor, one strand
// each. Batches enter the peer's outbound or inbound queue in order and are finished by the
// device workers in any order; the worker that finishes a batch posts a flush to the peer's
// strand, and the flush hands on every finished batch at the head of the queue, stopping at the
// first one still being worked on (whose worker posts the next flush). A null batch is the stop
// marker: the flush that takes it ends the task (Peer::stopping). Every post holds the peer and
// is counted in the device's sequential_tasks, so no task outlives the device.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/device/element.h"

namespace cv::wireguard::device {

struct Peer;

class PeerSequencer {
 public:
  PeerSequencer(Peer& peer, int batch_size);

  // Logs the start of both tasks.
  void Start();
  // Queues the stop markers; the caller then waits for Peer::stopping.
  void Stop();

  // After a worker finished a batch of peer (held by the caller).
  static void PostSendFlush(std::shared_ptr<Peer> peer);
  static void PostReceiveFlush(std::shared_ptr<Peer> peer);

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  void FlushOutbound();
  void FlushInbound();
  // The sequential sender's and receiver's work on one finished batch (send.cpp, receive.cpp).
  void SendBatch(QueueOutboundElementsContainer* container);
  void ReceiveBatch(QueueInboundElementsContainer* container);
  // The buffer for the TUN write of an accepted packet, or none (receive.cpp).
  std::span<std::uint8_t> TunWriteBuffer(QueueInboundElement& element);

  Peer& peer_;
  Strand send_strand_;
  Strand receive_strand_;
  // Owned by the sender's strand.
  std::vector<std::span<const std::uint8_t>> send_buffers_;
  // Owned by the receiver's strand.
  std::vector<std::span<std::uint8_t>> write_buffers_;
  std::vector<MessageBuffer*> copy_buffers_;
};

}  // namespace cv::wireguard::device
