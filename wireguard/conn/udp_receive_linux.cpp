#include "wireguard/conn/udp_receive_linux.h"

#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "base/netip.h"
#include "wireguard/conn/udp_bind.h"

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

EndpointPtr EndpointCache::Find(const sockaddr_storage& address, socklen_t length) {
  for (const Entry& entry : entries_) {
    if (entry.endpoint && entry.length == length &&
        std::memcmp(&entry.address, &address, length) == 0) {
      return entry.endpoint;
    }
  }
  base::Result<base::AddrPort> source =
      base::FromSockAddr(reinterpret_cast<const sockaddr*>(&address), length);
  if (!source.ok()) return nullptr;
  Entry& entry = entries_[next_];
  next_ = (next_ + 1) % entries_.size();
  entry.address = address;
  entry.length = length;
  base::SockAddr sock_addr;
  std::memcpy(&sock_addr.storage, &address, length);
  sock_addr.length = length;
  entry.endpoint = std::make_shared<UDPEndpoint>(*source, sock_addr);
  return entry.endpoint;
}

Receiver::Receiver(std::shared_ptr<Sockets> sockets, int fd, std::shared_ptr<PacketPool> pool)
    : sockets_(std::move(sockets)),
      fd_(fd),
      pool_(std::move(pool)),
      // Left uninitialised: the kernel writes what is read, and untouched pages cost nothing.
      buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveMessages * kMaxDatagram)) {}

base::Result<std::size_t> Receiver::Receive(std::span<BorrowedPacket*> slots) {
  const std::size_t n = std::min(slots.size(), static_cast<std::size_t>(kUDPBindBatchSize));
  if (n == 0) return std::size_t{0};
  if (!sockets_->Enter()) return ErrClosed;
  CallScope scope(*sockets_);
  // Rounds in which every datagram is dropped hand out nothing: wait for the next ones.
  for (;;) {
    if (const std::size_t filled = HandOut(slots.first(n)); filled > 0) return filled;
    CV_RETURN_IF_ERROR(Wait());
    CV_RETURN_IF_ERROR(ReceiveRound());
  }
}

base::Error Receiver::Wait() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {sockets_->wake(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("poll", errno);
    }
    if (fds[1].revents != 0) return ErrClosed;
    return {};
  }
}

base::Error Receiver::ReceiveRound() {
  Prepare();
  const int got = recvmmsg(fd_, msgs_.data(), kReceiveMessages, MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return base::SystemError("recvmmsg", errno);
  }
  for (int j = 0; j < got; ++j) {
    msghdr& header = msgs_[j].msg_hdr;
    Received& received = received_[j];
    received.size = msgs_[j].msg_len;
    const std::size_t segment_size = CoalescedSegmentSize(header);
    received.segment_size = segment_size > 0 ? segment_size : received.size;
    received.from = nullptr;
    if (header.msg_flags & MSG_TRUNC) continue;
    // Larger than any message of the engine.
    if (received.segment_size > PooledPacket::kCapacity) continue;
    received.from = cache_.Find(names_[j], header.msg_namelen);
  }
  received_count_ = static_cast<std::size_t>(got);
  next_message_ = 0;
  next_offset_ = 0;
  return {};
}

std::size_t Receiver::HandOut(std::span<BorrowedPacket*> slots) {
  std::size_t filled = 0;
  while (filled < slots.size() && next_message_ < received_count_) {
    const Received& received = received_[next_message_];
    if (received.from) {
      const std::size_t size = std::min(received.segment_size, received.size - next_offset_);
      PooledPacket* packet = pool_->Get();
      std::memcpy(packet->Buffer().data(),
                  buffers_.get() + next_message_ * kMaxDatagram + next_offset_, size);
      packet->SetReceived(size, received.from);
      slots[filled++] = packet;
      next_offset_ += size;
      if (next_offset_ < received.size) continue;
    }
    ++next_message_;
    next_offset_ = 0;
  }
  return filled;
}

void Receiver::Prepare() {
  for (std::size_t i = 0; i < kReceiveMessages; ++i) {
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
