// Received datagrams lent to their receiver instead of copied. The transports read into pooled
// buffers (LentPacket) and hand each one up as a BorrowedPacket: a move-only handle that gives
// the buffer back to its owner exactly once, when Release is called or the handle is destroyed,
// so every path out of a receiver (errors and early returns too) returns the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace cv::transport {

// One datagram in memory that a transport owns, implemented by its receive buffers. The owner
// keeps the object alive until Release; a BorrowedPacket calls Release exactly once per loan.
class LentPacket {
 public:
  // The datagram; the receiver may write into it (the engine decrypts in place).
  virtual std::span<std::uint8_t> Bytes() = 0;
  // The room of the buffer from the start of Bytes() on (at least Bytes().size()): the receiver
  // may write that far, so a large enough buffer can take a rewritten datagram in place.
  virtual std::size_t Capacity() const = 0;
  // Gives the buffer back to its owner; the bytes must not be touched afterwards.
  virtual void Release() = 0;

 protected:
  ~LentPacket() = default;
};

class BorrowedPacket {
 public:
  BorrowedPacket() = default;
  explicit BorrowedPacket(LentPacket* packet) : packet_(packet) {}
  BorrowedPacket(BorrowedPacket&& other) noexcept
      : packet_(std::exchange(other.packet_, nullptr)) {}
  BorrowedPacket& operator=(BorrowedPacket&& other) noexcept {
    if (this != &other) {
      Release();
      packet_ = std::exchange(other.packet_, nullptr);
    }
    return *this;
  }
  BorrowedPacket(const BorrowedPacket&) = delete;
  BorrowedPacket& operator=(const BorrowedPacket&) = delete;
  ~BorrowedPacket() { Release(); }

  // The datagram's bytes, without copying; empty once released.
  std::span<std::uint8_t> Bytes() const {
    return packet_ != nullptr ? packet_->Bytes() : std::span<std::uint8_t>();
  }
  // The buffer's room from the start of Bytes() on; 0 once released.
  std::size_t Capacity() const { return packet_ != nullptr ? packet_->Capacity() : 0; }
  // Gives the buffer back; later calls do nothing.
  void Release() {
    if (LentPacket* packet = std::exchange(packet_, nullptr)) packet->Release();
  }
  // Whether the handle still holds a buffer.
  explicit operator bool() const { return packet_ != nullptr; }

 private:
  LentPacket* packet_ = nullptr;
};

// A network address as the transports report a datagram's source: a UDP address on direct
// paths, a node address on the relay network.
class NetAddr {
 public:
  virtual ~NetAddr() = default;
  virtual std::string Network() const = 0;  // "udp", "node-relay"
  virtual std::string String() const = 0;
};

// A received datagram with its source.
struct RoutedPacket {
  BorrowedPacket packet;
  std::shared_ptr<const NetAddr> addr;
};

}  // namespace cv::transport
