// The receive function of one socket of the UDP bind. A round is one recvmmsg of up to
// kReceiveMessages datagrams; a coalesced datagram (UDP_GRO) is split by the segment size the
// kernel reports, and every datagram or segment is copied into a pooled packet. Segments beyond
// the caller's slots wait for its next call, which hands them out without a system call.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "wireguard/conn/conn.h"
#include "wireguard/conn/packet_pool.h"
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
  // Room for the largest UDP datagram, which a coalesced one may reach.
  static constexpr std::size_t kMaxDatagram = 1 << 16;

  Receiver(std::shared_ptr<Sockets> sockets, int fd, std::shared_ptr<PacketPool> pool);

  // Fills at most slots.size() and kUDPBindBatchSize slots.
  base::Result<std::size_t> Receive(std::span<BorrowedPacket*> slots);

 private:
  struct Received {
    std::size_t size = 0;
    std::size_t segment_size = 0;  // the whole size unless coalesced
    EndpointPtr from;              // empty: dropped
  };

  // Blocks until the socket is readable or the sockets are closed.
  base::Error Wait();
  // One recvmmsg into every message buffer; nothing received is no error.
  base::Error ReceiveRound();
  // Hands out pending segments, in order, into the free slots.
  std::size_t HandOut(std::span<BorrowedPacket*> slots);
  void Prepare();

  std::shared_ptr<Sockets> sockets_;
  int fd_;
  std::shared_ptr<PacketPool> pool_;
  std::unique_ptr<std::uint8_t[]> buffers_;  // kReceiveMessages buffers of kMaxDatagram
  std::array<mmsghdr, kReceiveMessages> msgs_{};
  std::array<iovec, kReceiveMessages> iovs_{};
  std::array<sockaddr_storage, kReceiveMessages> names_{};
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kReceiveMessages> controls_{};
  std::array<Received, kReceiveMessages> received_;
  std::size_t received_count_ = 0;
  std::size_t next_message_ = 0;  // the first message not fully handed out
  std::size_t next_offset_ = 0;   // where its next segment starts
  EndpointCache cache_;
};

}  // namespace cv::wireguard::conn
