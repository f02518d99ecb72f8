#include "wireguard/conn/udp_receive_linux.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "base/netip.h"
#include "wireguard/conn/udp_bind.h"

namespace cv::wireguard::conn {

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
      reader_(kReceiveMessages),
      held_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

base::Result<std::size_t> Receiver::Receive(std::span<BorrowedPacket*> slots) {
  const std::size_t n = std::min(slots.size(), static_cast<std::size_t>(kUDPBindBatchSize));
  if (n == 0) return std::size_t{0};
  if (!sockets_->Enter()) return ErrClosed;
  CallScope scope(*sockets_);
  // Rounds in which every datagram is dropped hand out nothing: wait for the next ones.
  for (;;) {
    if (const std::size_t filled = HandOut(slots.first(n)); filled > 0) {
      AnnounceHeld();
      return filled;
    }
    CV_RETURN_IF_ERROR(Wait());
    CV_RETURN_IF_ERROR(ReceiveRound());
  }
}

base::Result<std::size_t> Receiver::TryReceive(std::span<BorrowedPacket*> slots) {
  const std::size_t n = std::min(slots.size(), static_cast<std::size_t>(kUDPBindBatchSize));
  if (n == 0) return std::size_t{0};
  if (!sockets_->Enter()) return ErrClosed;
  CallScope scope(*sockets_);
  std::size_t filled = HandOut(slots.first(n));
  if (filled == 0) {
    CV_RETURN_IF_ERROR(ReceiveRound());
    filled = HandOut(slots.first(n));
  }
  AnnounceHeld();
  return filled;
}

std::vector<int> Receiver::WaitFiles() const {
  std::vector<int> files{fd_, sockets_->wake()};
  if (held_.valid()) files.push_back(held_.get());
  return files;
}

void Receiver::AnnounceHeld() {
  const bool held = reader_.Pending();
  if (held == held_announced_ || !held_.valid()) return;
  if (held) {
    ::eventfd_write(held_.get(), 1);
  } else {
    eventfd_t count = 0;
    ::eventfd_read(held_.get(), &count);
  }
  held_announced_ = held;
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
  CV_ASSIGN_OR_RETURN(const std::size_t got, reader_.Read(fd_));
  for (std::size_t j = 0; j < got; ++j) {
    from_[j] = cache_.Find(reader_.Source(j), reader_.SourceLength(j));
    if (!from_[j]) reader_.Discard(j);
  }
  return {};
}

std::size_t Receiver::HandOut(std::span<BorrowedPacket*> slots) {
  std::size_t filled = 0;
  while (filled < slots.size()) {
    // Larger than any message of the engine: dropped.
    const std::optional<CoalescedReader::Segment> segment = reader_.Next(PooledPacket::kCapacity);
    if (!segment) break;
    PooledPacket* packet = pool_->Get();
    std::memcpy(packet->Buffer().data(), segment->bytes.data(), segment->bytes.size());
    packet->SetReceived(segment->bytes.size(), from_[segment->datagram]);
    slots[filled++] = packet;
  }
  return filled;
}

}  // namespace cv::wireguard::conn
