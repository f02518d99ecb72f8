#include "wireguard/conn/udp_coalesced_reader_linux.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace cv::wireguard::conn {
namespace {

// The segment size of a coalesced datagram; 0 when it arrived on its own.
std::size_t CoalescedSegmentSize(msghdr& header) {
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO &&
        cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cmsg), sizeof(size));
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

CoalescedReader::CoalescedReader(std::size_t messages)
    : messages_(messages),
      // Left uninitialised: the kernel writes what is read, and untouched pages cost nothing.
      buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(messages * kMaxDatagram)),
      msgs_(messages),
      iovs_(messages),
      names_(messages),
      controls_(messages),
      received_(messages) {}

socklen_t CoalescedReader::SourceLength(std::size_t datagram) const {
  return msgs_[datagram].msg_hdr.msg_namelen;
}

base::Result<std::size_t> CoalescedReader::Read(int fd) {
  received_count_ = 0;
  next_message_ = 0;
  next_offset_ = 0;
  Prepare();
  const int got =
      recvmmsg(fd, msgs_.data(), static_cast<unsigned>(messages_), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
    return base::SystemError("recvmmsg", errno);
  }
  for (int j = 0; j < got; ++j) {
    msghdr& header = msgs_[j].msg_hdr;
    Received& received = received_[j];
    received.size = msgs_[j].msg_len;
    const std::size_t segment_size = CoalescedSegmentSize(header);
    received.segment_size = segment_size > 0 ? segment_size : received.size;
    received.dropped = (header.msg_flags & MSG_TRUNC) != 0;
    if (received.dropped) truncated_.fetch_add(1, std::memory_order_relaxed);
  }
  received_count_ = static_cast<std::size_t>(got);
  return received_count_;
}

std::optional<CoalescedReader::Segment> CoalescedReader::Next(std::size_t limit) {
  while (next_message_ < received_count_) {
    const Received& received = received_[next_message_];
    if (received.dropped) {
      ++next_message_;
      continue;
    }
    // An empty datagram is one empty segment.
    const std::size_t size = std::min(received.segment_size, received.size - next_offset_);
    Segment segment{{buffers_.get() + next_message_ * kMaxDatagram + next_offset_, size},
                    next_message_};
    next_offset_ += size;
    if (next_offset_ >= received.size) {
      ++next_message_;
      next_offset_ = 0;
    }
    if (size > limit) {
      truncated_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    return segment;
  }
  return std::nullopt;
}

void CoalescedReader::Prepare() {
  for (std::size_t i = 0; i < messages_; ++i) {
    iovs_[i] = {buffers_.get() + i * kMaxDatagram, kMaxDatagram};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(names_[i]);
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = controls_[i].bytes;
    msgs_[i].msg_hdr.msg_controllen = sizeof(controls_[i].bytes);
  }
}

}  // namespace cv::wireguard::conn
