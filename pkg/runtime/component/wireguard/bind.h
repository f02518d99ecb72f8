// Bind: the engine's bind without a socket. Send hands each outbound batch to the endpoint's
// peer (its data-path handle sends it directly or through the relay); the peers' data paths
// deliver inbound batches into one queue of 256 batch references, from which the engine's receive
// routine takes them. Received bytes are never copied: each packet is lent up from its source and
// released back to it exactly once.
//
// While open, the bind is the read host of the direct sockets (through the read host sink): the
// engine's receive routine waits on them and reads them itself, so a datagram reaches the engine
// without a hand-over between threads; what the relay delivers wakes the same wait, and so does
// what a receive leaves behind (a source's read-ahead, queued batches beyond its slots).
//
// Threads: the data paths of all peers deliver concurrently and never wait (a full queue drops
// the chunk); one engine routine calls the receive function; Send runs on the engine's senders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "logging/logger.h"
#include "pkg/runtime/component/wireguard/peer.h"
#include "pkg/transport/borrowed_packet.h"
#include "pkg/transport/read_host.h"
#include "pkg/transport/receiver.h"
#include "wireguard/conn/conn.h"

namespace cv::component::wireguard {

inline constexpr int kBindBatchSize = 128;
inline constexpr std::size_t kBindQueueCapacity = 256;

// Where an opening bind offers itself as read host, and a closing one takes itself back (none).
using ReadHostSink = std::function<void(std::shared_ptr<transport::ReadHost>)>;

class Bind final : public ::cv::wireguard::conn::Bind,
                   public transport::ReadHost,
                   public std::enable_shared_from_this<Bind> {
 public:
  static std::shared_ptr<Bind> New(std::uint16_t port, std::shared_ptr<PeerRegistry> registry,
                                   logging::Logger log, ReadHostSink read_host_sink = {});
  ~Bind() override;

  int BatchSize() const override { return kBindBatchSize; }
  base::Error Close() override;
  // One receive function, which also receives without waiting on its wait file; the bind's own
  // port whatever port asks for. Fails only when the wait's files cannot be made.
  base::Result<::cv::wireguard::conn::OpenResult> Open(std::uint16_t port) override;
  base::Result<::cv::wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view text) override;
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const ::cv::wireguard::conn::EndpointPtr& endpoint) override;
  base::Error SetMark(std::uint32_t) override { return {}; }

  // The inbound delivery of one peer's endpoint; it holds the bind weakly.
  transport::PacketBatchReceiver PacketReceiverForEndpoint(std::shared_ptr<Endpoint> endpoint);

  // The read host's faces: sources are taken while the bind is open.
  bool Attach(std::shared_ptr<transport::ReadSource> source) override;
  void Detach(const transport::ReadSource* source) override;

  // Batches queued for the engine (for tests).
  std::size_t QueuedBatches() const;

 private:
  class InboundPacket;
  struct InboundBatch;
  struct CloseSignal {
    bool closed = false;
  };
  // The numbers of the wait's files, copied under mu_: the files live as long as the bind.
  struct WaitFiles {
    int epoll = -1;
    int wake = -1;
  };
  template <class T>
  class Pool;
  struct Receiver;

  Bind(std::uint16_t port, std::shared_ptr<PeerRegistry> registry, logging::Logger log,
       ReadHostSink read_host_sink);

  // Makes the wait's files once; they live as long as the bind.
  base::Result<WaitFiles> MakeWaitFiles();
  base::Error Deliver(const std::shared_ptr<Endpoint>& endpoint,
                      std::span<transport::RoutedPacket> packets);
  // Waits on the wait file until TryReceive fills a slot or the bind closes.
  base::Result<std::size_t> Receive(Receiver& receiver,
                                    std::span<::cv::wireguard::conn::BorrowedPacket*> slots);
  // Reads the sources that are ready or held datagrams back once each, then hands out what is
  // queued; what is left makes the wait file readable.
  base::Result<std::size_t> TryReceive(Receiver& receiver,
                                       std::span<::cv::wireguard::conn::BorrowedPacket*> slots);
  void ReadReadySources(Receiver& receiver);
  // Fills slots from the receiver's batch and the queue, without waiting.
  std::size_t TakeQueued(Receiver& receiver, const std::shared_ptr<CloseSignal>& signal,
                         std::span<::cv::wireguard::conn::BorrowedPacket*> slots);
  InboundBatch* TakeBatch();
  void ReleaseBatch(InboundBatch* batch);
  void ReleasePacket(InboundPacket* packet);

  const std::uint16_t port_;
  const std::shared_ptr<PeerRegistry> registry_;
  const logging::Logger log_;
  const ReadHostSink read_host_sink_;
  const std::unique_ptr<Pool<InboundPacket>> packet_pool_;
  const std::unique_ptr<Pool<InboundBatch>> batch_pool_;

  mutable base::Mutex mu_;  // guards the fields below; never held while waiting or reading
  std::deque<InboundBatch*> queue_ GUARDED_BY(mu_);
  std::shared_ptr<CloseSignal> close_signal_ GUARDED_BY(mu_) = std::make_shared<CloseSignal>();
  bool open_ GUARDED_BY(mu_) = false;
  // The wait file: an epoll instance over the attached sources' files and wake_, an eventfd
  // written when a batch arrives in an empty queue from another thread, and at Close.
  base::UniqueFd epoll_ GUARDED_BY(mu_);
  base::UniqueFd wake_ GUARDED_BY(mu_);
  // Attached sources by their epoll data.
  std::map<std::uint64_t, std::shared_ptr<transport::ReadSource>> sources_ GUARDED_BY(mu_);
  std::uint64_t next_source_ GUARDED_BY(mu_) = 1;  // 0 is wake_'s
};

}  // namespace cv::component::wireguard
