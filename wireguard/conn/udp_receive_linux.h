// The receive function of one socket of the UDP bind: rounds of the coalesced reader, every
// datagram or segment copied into a pooled packet. Segments beyond the caller's slots wait for
// its next call, which hands them out without a system call; while any wait, a file of the
// wait files stays readable, since the socket's own may not be.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "wireguard/conn/conn.h"
#include "wireguard/conn/packet_pool.h"
#include "wireguard/conn/udp_coalesced_reader_linux.h"
#include "wireguard/conn/udp_socket_linux.h"

namespace cv::wireguard::conn {

// Endpoints of recent sources, so that a received packet normally costs no allocation.
class EndpointCache {
 public:
  // The endpoint of a received source address; empty for an address of another family.
  EndpointPtr Find(const sockaddr_storage& address, socklen_t length);

 private:
  static constexpr std::size_t kSize = 16;
  struct Entry {
    sockaddr_storage address{};
    socklen_t length = 0;
    EndpointPtr endpoint;
  };
  std::array<Entry, kSize> entries_;
  std::size_t next_ = 0;
};

// State of one receive function, reused by every call (one task calls it at a time).
class Receiver {
 public:
  // Datagrams per recvmmsg; each one may hold many coalesced segments.
  static constexpr std::size_t kReceiveMessages = 16;

  Receiver(std::shared_ptr<Sockets> sockets, int fd, std::shared_ptr<PacketPool> pool);

  // Fills at most slots.size() and kUDPBindBatchSize slots.
  base::Result<std::size_t> Receive(std::span<BorrowedPacket*> slots);
  // As Receive, with at most one receive round and no wait: 0 when nothing has arrived.
  base::Result<std::size_t> TryReceive(std::span<BorrowedPacket*> slots);
  // The socket, the sockets' close event and the held-segments event, for a caller that waits
  // itself before TryReceive.
  std::vector<int> WaitFiles() const;

 private:
  // Blocks until the socket is readable or the sockets are closed.
  base::Error Wait();
  // One read into the reader, with each datagram's endpoint; nothing received is no error.
  base::Error ReceiveRound();
  // Hands out pending segments, in order, into the free slots.
  std::size_t HandOut(std::span<BorrowedPacket*> slots);
  // Makes held_ readable while segments wait for the next call, quiet once none do.
  void AnnounceHeld();

  std::shared_ptr<Sockets> sockets_;
  int fd_;
  std::shared_ptr<PacketPool> pool_;
  CoalescedReader reader_;
  std::array<EndpointPtr, kReceiveMessages> from_;  // empty: dropped
  EndpointCache cache_;
  base::UniqueFd held_;
  bool held_announced_ = false;
};

}  // namespace cv::wireguard::conn
