// The records that the data path moves between tasks: one element per packet, grouped into
// batch containers. Elements, containers and message buffers come from the device's pools
// (wireguard/device/pool.h) and go back there; a container is touched by one task at a time
// (its creator, then the device worker between the dispatcher's lock and the worker's unlock,
// then the peer's sequential task), and its elements belong to it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/conn/conn.h"

namespace cv::wireguard::device {

struct Keypair;
struct Peer;
class Pools;

// The largest datagram the engine handles on this platform.
inline constexpr std::size_t kMaxMessageSize = 2016;
using MessageBuffer = std::array<std::uint8_t, kMaxMessageSize>;

// One packet to be sent.
struct QueueOutboundElement {
  MessageBuffer* buffer = nullptr;  // owned by the element while it is in use
  // The packet inside buffer at offset 16; after encryption the whole datagram from offset 0.
  std::span<std::uint8_t> packet;
  std::uint64_t nonce = 0;  // the transport counter assigned when committed to the keypair
  // Held so that a keypair rotated out stays alive while its packets are in flight.
  std::shared_ptr<Keypair> keypair;
  // Not owning: a peer's batches are flushed before the peer goes away.
  Peer* peer = nullptr;
};

// One received transport-family datagram (message types 4 to 7).
struct QueueInboundElement {
  // Gives back the storage of the datagram: the borrowed packet, or else the pool buffer; both
  // are forgotten, so a second call releases nothing. Clears the packet view.
  void ReleasePacket(Pools& pools);

  MessageBuffer* buffer = nullptr;  // set only when the datagram sits in a pool buffer
  // The whole datagram on arrival; after decryption the plaintext (offset 16 of the datagram).
  // A failed decryption leaves no view at all (data() == nullptr), unlike an empty plaintext.
  std::span<std::uint8_t> packet;
  std::uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  conn::EndpointPtr endpoint;
  conn::BorrowedPacket* borrowed_packet = nullptr;  // released exactly once
  std::uint32_t msg_type = 0;
};

// One handshake-family datagram (types 1 to 3); queued by value.
struct QueueHandshakeElement {
  // As QueueInboundElement::ReleasePacket; also forgets the endpoint.
  void ReleasePacket(Pools& pools);

  std::uint32_t msg_type = 0;
  std::span<std::uint8_t> packet;
  conn::EndpointPtr endpoint;
  MessageBuffer* buffer = nullptr;
  conn::BorrowedPacket* borrowed_packet = nullptr;
};

// A binary semaphore whose release makes no system call while nobody waits (the standard one
// wakes the address every time, a system call per batch). try_acquire never waits.
class BatchSignal {
 public:
  void acquire() {
    for (;;) {
      int expected = 1;
      if (state_.compare_exchange_weak(expected, 0, std::memory_order_acquire)) return;
      if (expected == 0) state_.wait(0, std::memory_order_relaxed);
    }
  }
  bool try_acquire() {
    int expected = 1;
    return state_.compare_exchange_strong(expected, 0, std::memory_order_acquire);
  }
  void release() {
    state_.store(1, std::memory_order_release);
    state_.notify_one();
  }

 private:
  std::atomic<int> state_{1};
};

// A batch of elements. mutex is the batch's processed signal: the task that puts the batch on a
// peer's sequential queue and on a device queue acquires it first, the device worker releases it
// once every element is encrypted or decrypted, and the peer's sequential task acquires it before
// reading the results. One thread acquires and another releases, hence a semaphore.
template <class Element>
struct QueueElementsContainer {
  explicit QueueElementsContainer(std::size_t batch_size) { elems.reserve(batch_size); }

  BatchSignal mutex;
  std::vector<Element*> elems;  // capacity BatchSize, kept across uses
  // The peer whose sequential task takes the batch, set when it is queued; the worker that
  // finishes the batch posts that task.
  Peer* peer = nullptr;
};

using QueueInboundElementsContainer = QueueElementsContainer<QueueInboundElement>;

// A large packet of the TUN device in an outbound batch, not split yet: its segments go into
// the elements from first on, one each. bytes is a buffer of the pools' (Pools::GetUnsplitBuffer)
// holding the virtio_net_hdr and the packet in its first size bytes.
struct UnsplitRun {
  std::size_t first = 0;
  std::size_t segments = 0;
  std::size_t size = 0;
  std::vector<std::uint8_t>* bytes = nullptr;
};

// An outbound batch whose unsplit runs give their elements packets when the batch is split
// (SplitUnsplitBatch): by the worker that seals it, or earlier by a task that must see them.
struct QueueOutboundElementsContainer : QueueElementsContainer<QueueOutboundElement> {
  using QueueElementsContainer::QueueElementsContainer;

  std::vector<UnsplitRun> unsplit;
};

}  // namespace cv::wireguard::device
