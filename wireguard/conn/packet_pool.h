// Receive buffers that the package's binds lend to the engine: PooledPacket is the
// BorrowedPacket, PacketPool recycles them. A pool only grows (to the peak number of packets
// lent or queued at once), so a warm pool allocates nothing. A lent packet keeps its pool alive,
// so Release stays valid after the bind that lent it is gone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "wireguard/conn/conn.h"

namespace cv::wireguard::conn {

class PacketPool;

class PooledPacket final : public BorrowedPacket {
 public:
  // Room for the engine's largest datagram (2016 bytes) and enough for an in-place TUN write.
  static constexpr std::size_t kCapacity = 2048;

  std::span<std::uint8_t> Bytes() override { return {data_.data(), size_}; }
  std::size_t Capacity() const override { return kCapacity; }
  const EndpointPtr& Endpoint() const override { return endpoint_; }
  // Returns the packet to its pool; a second call before the packet is lent again does nothing.
  void Release() override;

  // For the bind that fills the packet before lending it.
  std::span<std::uint8_t> Buffer() { return data_; }
  void SetReceived(std::size_t size, EndpointPtr from) {
    size_ = size;
    endpoint_ = std::move(from);
  }

 private:
  friend class PacketPool;

  std::array<std::uint8_t, kCapacity> data_;
  std::size_t size_ = 0;
  EndpointPtr endpoint_;
  std::shared_ptr<PacketPool> pool_;  // set while the packet is out of the pool
};

class PacketPool : public std::enable_shared_from_this<PacketPool> {
 public:
  static std::shared_ptr<PacketPool> New() { return std::shared_ptr<PacketPool>(new PacketPool); }

  // A packet that is out of the pool until Release (or Put).
  PooledPacket* Get();
  // Takes back a packet from Get that was never lent; Release does the same for lent ones.
  void Put(PooledPacket* packet);

  // Packets out of the pool: lent, queued or being filled.
  std::size_t Outstanding() const;
  // Packets made so far; stays put once the pool is warm.
  std::size_t Created() const;

 private:
  PacketPool() = default;

  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<PooledPacket>> all_ GUARDED_BY(mu_);
  std::vector<PooledPacket*> free_ GUARDED_BY(mu_);
};

}  // namespace cv::wireguard::conn
