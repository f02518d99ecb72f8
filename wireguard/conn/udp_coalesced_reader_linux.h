// Batched UDP receives, shared by the UDP bind and the overlay sockets. A round is one recvmmsg
// into buffers that hold the largest datagram; a coalesced datagram (UDP_GRO) is split by the
// segment size the kernel reports. Segments are handed out one at a time, in order, so a caller
// with fewer slots than segments takes the rest on its next call without a system call.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace cv::wireguard::conn {

class CoalescedReader {
 public:
  // Room for the largest UDP datagram, which a coalesced one may reach.
  static constexpr std::size_t kMaxDatagram = 1 << 16;

  // messages: datagrams per round.
  explicit CoalescedReader(std::size_t messages);

  // One recvmmsg without waiting: the number of datagrams read, 0 when nothing waits. Segments
  // not yet handed out are dropped.
  base::Result<std::size_t> Read(int fd);

  struct Segment {
    std::span<const std::uint8_t> bytes;
    std::size_t datagram;  // index in the last round, for Source
  };
  // The next segment of the last round no larger than limit; larger ones are dropped and
  // counted. None once all are handed out.
  std::optional<Segment> Next(std::size_t limit);
  bool Pending() const { return next_message_ < received_count_; }

  // The sender of a datagram of the last round.
  const sockaddr_storage& Source(std::size_t datagram) const { return names_[datagram]; }
  socklen_t SourceLength(std::size_t datagram) const;
  // Drops a datagram of the last round that has not been handed out yet.
  void Discard(std::size_t datagram) { received_[datagram].dropped = true; }

  // Datagrams dropped for want of room: cut by the kernel, or larger than a limit. Read on any
  // thread.
  std::uint64_t Truncated() const { return truncated_.load(std::memory_order_relaxed); }

 private:
  struct Received {
    std::size_t size = 0;
    std::size_t segment_size = 0;  // the whole size unless coalesced
    bool dropped = false;
  };
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };

  void Prepare();

  std::size_t messages_;
  std::unique_ptr<std::uint8_t[]> buffers_;  // messages_ buffers of kMaxDatagram
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<Control> controls_;
  std::vector<Received> received_;
  std::size_t received_count_ = 0;
  std::size_t next_message_ = 0;  // the first message not fully handed out
  std::size_t next_offset_ = 0;   // where its next segment starts
  std::atomic<std::uint64_t> truncated_{0};
};

}  // namespace cv::wireguard::conn
