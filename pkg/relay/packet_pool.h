// Receive buffers of the relay connections. A connection reads each datagram into a pooled
// InboundPacket and lends it to its receiver, which gives it back with Release (once; a second
// Release does nothing). One pool serves all connections of a relay client; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "pkg/relay/node_address.h"
#include "pkg/transport/borrowed_packet.h"

namespace cv::relay {

class InboundPacketPool;

class InboundPacket final : public transport::LentPacket {
 public:
  // A buffer of its own.
  explicit InboundPacket(std::size_t size) : own_(size), storage_(own_) {}
  // Over the caller's buffer, which must outlive it; of no pool, so Release does nothing.
  explicit InboundPacket(std::span<std::uint8_t> buffer) : storage_(buffer) {}
  InboundPacket(const InboundPacket&) = delete;
  InboundPacket& operator=(const InboundPacket&) = delete;

  std::span<std::uint8_t> Bytes() override { return {storage_.data(), length_}; }
  std::size_t Capacity() const override { return storage_.size(); }
  // Gives the buffer back to its pool; without a pool (or a second time) does nothing.
  void Release() override;

  std::span<std::uint8_t> storage() { return storage_; }
  void SetLength(std::size_t length) { length_ = length; }
  NodeAddress& addr() { return addr_; }
  const NodeAddress& addr() const { return addr_; }

 private:
  friend class InboundPacketPool;
  std::vector<std::uint8_t> own_;
  const std::span<std::uint8_t> storage_;
  std::size_t length_ = 0;
  NodeAddress addr_;
  std::shared_ptr<InboundPacketPool> owner_;  // keeps the pool alive while lent
};

class InboundPacketPool : public std::enable_shared_from_this<InboundPacketPool> {
 public:
  explicit InboundPacketPool(std::size_t buffer_size) : buffer_size_(buffer_size) {}
  ~InboundPacketPool();

  // An empty packet of this pool; a new buffer when none is spare. The caller owns the loan
  // until Release.
  InboundPacket* GetInboundPacket();
  // Packets handed out and not yet released.
  std::size_t Lent() const;

 private:
  friend class InboundPacket;
  void ReleaseInboundPacket(InboundPacket* packet);

  const std::size_t buffer_size_;
  mutable base::Mutex mu_;
  std::vector<InboundPacket*> spare_ GUARDED_BY(mu_);
  std::size_t lent_ GUARDED_BY(mu_) = 0;
};

// A pool of buffer_size byte buffers.
std::shared_ptr<InboundPacketPool> NewInboundPacketPool(std::size_t buffer_size);

}  // namespace cv::relay
