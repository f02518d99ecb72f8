// What the demultiplexer needs of its socket, and the pooled receive buffers it lends out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/transport/borrowed_packet.h"

namespace cv::ice {

class PacketOwner;

// A failed socket call with its errno, so callers can tell unreachable destinations apart; its
// text is base::SystemError's.
class SocketErrno final : public base::ErrorPayload {
 public:
  SocketErrno(std::string_view op, int error_number);
  std::string Message() const override { return message_; }
  int error_number() const { return error_number_; }

 private:
  std::string message_;
  int error_number_;
};
base::Error SocketError(std::string_view op, int error_number);

// One received datagram in a pooled buffer, lent to its consumer without copying.
class ReceivedPacket final : public transport::LentPacket {
 public:
  explicit ReceivedPacket(std::size_t capacity)
      : storage_(new std::uint8_t[capacity]), capacity_(capacity) {}

  std::span<std::uint8_t> Bytes() override { return {storage_.get(), size_}; }
  std::size_t Capacity() const override { return capacity_; }
  void Release() override;

  std::span<std::uint8_t> Storage() { return {storage_.get(), capacity_}; }
  // What a read filled in.
  void SetReceived(std::size_t size, const base::AddrPort& from) {
    size_ = size;
    addr_ = from;
  }
  const base::AddrPort& Addr() const { return addr_; }
  void SetOwner(std::shared_ptr<PacketOwner> owner) { owner_ = std::move(owner); }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  base::AddrPort addr_;
  std::shared_ptr<PacketOwner> owner_;
};

// Takes lent packets back.
class PacketOwner {
 public:
  virtual ~PacketOwner() = default;
  virtual void ReleasePacket(ReceivedPacket* packet) = 0;
};

class NetConn {
 public:
  virtual ~NetConn() = default;
  // Fills packets from the front with received datagrams and their senders; 0 when nothing is
  // waiting. Datagrams cut short by a small buffer are dropped and counted, never returned.
  virtual base::Result<std::size_t> ReadBatch(std::span<ReceivedPacket*> packets) = 0;
  // Calls ready once, on an executor thread, when the socket is readable or closed. Shared, so
  // that arming a wait allocates nothing.
  using ReadyFn = std::shared_ptr<const std::function<void(base::Error)>>;
  virtual void WaitReadable(ReadyFn ready) = 0;
  virtual base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                            const base::AddrPort& to) = 0;
  // Datagrams sent, in order, until the first failure, and that failure: a partial send keeps
  // its count.
  virtual std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) = 0;
  virtual base::Error Close() = 0;
  // Datagrams dropped because they did not fit their buffer.
  virtual std::uint64_t Truncated() const = 0;
  // Datagrams the last ReadBatch read from the socket but left for the next one, which hands
  // them out without waiting for the socket. Asked by the reader only.
  virtual bool Holding() const { return false; }
  // The socket's file, for a thread that waits on it in place of WaitReadable; -1 when there is
  // none.
  virtual int File() const { return -1; }
  // While paused, the executor does not watch the socket (a wait armed before ends with an
  // error), so datagrams that another thread reads wake no executor thread. Not concurrent with
  // WaitReadable.
  virtual void PauseWaits(bool /*paused*/) {}
};

// The next power of two not below max(mtu + 32, 1500): a whole WireGuard datagram of the tunnel
// MTU (its 32 bytes of header and tag included) fits.
std::size_t PacketBufferSize(int tunnel_mtu);

}  // namespace cv::ice
