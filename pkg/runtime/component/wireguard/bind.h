// Bind: the engine's bind without a socket. Send hands each outbound batch to the endpoint's
// peer (its data-path handle sends it directly or through the relay); the peers' data paths
// deliver inbound batches into one queue of 256 batch references, from which the engine's receive
// routine takes them. Received bytes are never copied: each packet is lent up from its source and
// released back to it exactly once.
//
// Threads: the data paths of all peers deliver concurrently and never wait (a full queue drops
// the chunk); one engine routine calls the receive function; Send runs on the engine's senders.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/runtime/component/wireguard/peer.h"
#include "pkg/transport/borrowed_packet.h"
#include "pkg/transport/receiver.h"
#include "wireguard/conn/conn.h"

namespace cv::component::wireguard {

inline constexpr int kBindBatchSize = 128;
inline constexpr std::size_t kBindQueueCapacity = 256;

class Bind final : public ::cv::wireguard::conn::Bind, public std::enable_shared_from_this<Bind> {
 public:
  static std::shared_ptr<Bind> New(std::uint16_t port, std::shared_ptr<PeerRegistry> registry,
                                   logging::Logger log);
  ~Bind() override;

  int BatchSize() const override { return kBindBatchSize; }
  base::Error Close() override;
  // One receive function; the bind's own port whatever port asks for.
  base::Result<::cv::wireguard::conn::OpenResult> Open(std::uint16_t port) override;
  base::Result<::cv::wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view text) override;
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const ::cv::wireguard::conn::EndpointPtr& endpoint) override;
  base::Error SetMark(std::uint32_t) override { return {}; }

  // The inbound delivery of one peer's endpoint; it holds the bind weakly.
  transport::PacketBatchReceiver PacketReceiverForEndpoint(std::shared_ptr<Endpoint> endpoint);

  // Batches queued for the engine (for tests).
  std::size_t QueuedBatches() const;

 private:
  class InboundPacket;
  struct InboundBatch;
  struct CloseSignal {
    bool closed = false;
  };
  template <class T>
  class Pool;
  struct Receiver;

  Bind(std::uint16_t port, std::shared_ptr<PeerRegistry> registry, logging::Logger log);

  base::Error Deliver(const std::shared_ptr<Endpoint>& endpoint,
                      std::span<transport::RoutedPacket> packets);
  base::Result<std::size_t> Receive(Receiver& receiver,
                                    std::span<::cv::wireguard::conn::BorrowedPacket*> slots);
  InboundBatch* TakeBatch();
  void ReleaseBatch(InboundBatch* batch);
  void ReleasePacket(InboundPacket* packet);

  const std::uint16_t port_;
  const std::shared_ptr<PeerRegistry> registry_;
  const logging::Logger log_;
  const std::unique_ptr<Pool<InboundPacket>> packet_pool_;
  const std::unique_ptr<Pool<InboundBatch>> batch_pool_;

  mutable std::mutex mu_;  // guards the queue and the lifecycle; never held while waiting
  std::condition_variable queued_;
  std::deque<InboundBatch*> queue_;
  std::shared_ptr<CloseSignal> close_signal_ = std::make_shared<CloseSignal>();
  bool open_ = false;
};

}  // namespace cv::component::wireguard
