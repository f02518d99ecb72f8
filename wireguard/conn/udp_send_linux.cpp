#include "wireguard/conn/udp_send_linux.h"

#include <fmt/format.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/errno_text.h"

namespace cv::wireguard::conn {
namespace {

constexpr std::size_t kBatch = kUDPBindBatchSize;
// What the kernel takes in one segmented send: segments, and bytes (one IPv4 datagram's payload).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 0xffff - 20 - 8;

// The end of the run that starts at bufs[first]: equal-size datagrams and at most one shorter one
// after them, within the kernel's limits.
std::size_t RunEnd(std::span<const std::span<const std::uint8_t>> bufs, std::size_t first) {
  const std::size_t size = bufs[first].size();
  std::size_t end = first + 1;
  std::size_t bytes = size;
  while (end < bufs.size() && end - first < kMaxSegments) {
    const std::size_t next = bufs[end].size();
    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
    bytes += next;
    ++end;
    if (next < size) break;
  }
  return end;
}

// The messages of one sendmmsg for up to kBatch datagrams.
class Messages {
 public:
  void Build(std::span<const std::span<const std::uint8_t>> bufs, const base::SockAddr& address,
             bool segment) {
    count_ = 0;
    sent_ = 0;
    for (std::size_t first = 0; first < bufs.size();) {
      const std::size_t end = segment ? RunEnd(bufs, first) : first + 1;
      for (std::size_t i = first; i < end; ++i) {
        iovs_[i] = {const_cast<std::uint8_t*>(bufs[i].data()), bufs[i].size()};
      }
      msghdr& header = msgs_[count_].msg_hdr;
      header = {};
      header.msg_name = const_cast<sockaddr*>(address.get());
      header.msg_namelen = address.length;
      header.msg_iov = &iovs_[first];
      header.msg_iovlen = end - first;
      if (end - first > 1) {
        header.msg_control = controls_[count_].bytes;
        header.msg_controllen = sizeof(controls_[count_].bytes);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_UDP;
        cmsg->cmsg_type = UDP_SEGMENT;
        cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment_size = static_cast<std::uint16_t>(bufs[first].size());
        std::memcpy(CMSG_DATA(cmsg), &segment_size, sizeof(segment_size));
      }
      first_[count_++] = first;
      first = end;
    }
  }

  // Sends every message not yet sent; 0, or the errno of the first message that failed.
  int Send(int fd, const SendMessagesFunc& send_messages) {
    while (sent_ < count_) {
      const int n = send_messages(fd, msgs_.data() + sent_, static_cast<unsigned>(count_ - sent_),
                                  MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      sent_ += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // The datagram that the first unsent message starts with.
  std::size_t FirstUnsent() const { return first_[sent_]; }
  bool UnsentIsSegmented() const { return msgs_[sent_].msg_hdr.msg_controllen != 0; }

 private:
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<mmsghdr, kBatch> msgs_;
  std::array<iovec, kBatch> iovs_;
  std::array<Control, kBatch> controls_;
  std::array<std::size_t, kBatch> first_;
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
};

// Sends up to kBatch datagrams.
BatchSent SendChunk(int fd, std::atomic<bool>& segmentation,
                    std::span<const std::span<const std::uint8_t>> bufs,
                    const base::SockAddr& address, const SendMessagesFunc& send_messages) {
  Messages messages;
  messages.Build(bufs, address, segmentation.load(std::memory_order_relaxed));
  int error_number = messages.Send(fd, send_messages);
  if (error_number == 0) return {bufs.size(), 0, false};
  const std::size_t sent = messages.FirstUnsent();
  if ((error_number != EIO && error_number != EINVAL) || !messages.UnsentIsSegmented()) {
    return {sent, error_number, false};
  }
  // Concurrent sends may all be refused; only the one that switches segmentation off says so.
  const bool switched_off = segmentation.exchange(false);
  const auto rest = bufs.subspan(sent);
  messages.Build(rest, address, false);
  error_number = messages.Send(fd, send_messages);
  if (error_number == 0) return {bufs.size(), 0, switched_off};
  return {sent + messages.FirstUnsent(), error_number, switched_off};
}

}  // namespace

BatchSent SendBatch(int fd, std::atomic<bool>& segmentation,
                    std::span<const std::span<const std::uint8_t>> bufs,
                    const base::SockAddr& address, const SendMessagesFunc& send_messages) {
  BatchSent total;
  for (std::size_t start = 0; start < bufs.size();) {
    const BatchSent chunk =
        SendChunk(fd, segmentation, bufs.subspan(start, std::min(kBatch, bufs.size() - start)),
                  address, send_messages);
    total.datagrams += chunk.datagrams;
    total.segmentation_refused = total.segmentation_refused || chunk.segmentation_refused;
    if (chunk.error_number != 0) {
      total.error_number = chunk.error_number;
      break;
    }
    start += kBatch;
  }
  return total;
}

base::Error SendDatagrams(UDPSocket& socket, std::span<const std::span<const std::uint8_t>> bufs,
                          const UDPEndpoint& dst, const SendMessagesFunc& send_messages) {
  const BatchSent sent =
      SendBatch(socket.fd, socket.segmentation, bufs, dst.sock_addr(), send_messages);
  base::Error err;
  if (sent.error_number != 0) {
    err = base::Errorf("sending to {}: {}", dst.DstToString(), base::ErrnoText(sent.error_number));
  }
  if (sent.segmentation_refused) return NewErrUDPGSODisabled(socket.laddr, std::move(err));
  return err;
}

}  // namespace cv::wireguard::conn
