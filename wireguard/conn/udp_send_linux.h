// Batched UDP sends, shared by the UDP bind and the overlay sockets. A batch goes to the kernel
// in one sendmmsg where it can; a run of equal-size datagrams to the destination (the last may
// be shorter) becomes one message that the kernel splits by its UDP_SEGMENT size, every other
// datagram is a message of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/netip.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/conn/udp_socket_linux.h"

namespace cv::wireguard::conn {

struct BatchSent {
  std::size_t datagrams = 0;          // sent, in order, before the first failure
  int error_number = 0;               // of that failure; 0 when all were sent
  bool segmentation_refused = false;  // this send switched segmentation off
};

// Sends the datagrams, in order, through fd to address without waiting for room: what finds the
// send buffer full fails with EAGAIN. Runs are segmented while segmentation holds; when the
// kernel refuses a segmented message (EIO or EINVAL) segmentation goes off for good and the rest
// is sent again without.
BatchSent SendBatch(int fd, std::atomic<bool>& segmentation,
                    std::span<const std::span<const std::uint8_t>> bufs,
                    const base::SockAddr& address, const SendMessagesFunc& send_messages);

// SendBatch on a socket of the bind: what finds the send buffer full is lost; the send that
// switched segmentation off fails with ErrUDPGSODisabled, carrying the result of the rest.
base::Error SendDatagrams(UDPSocket& socket, std::span<const std::span<const std::uint8_t>> bufs,
                          const UDPEndpoint& dst, const SendMessagesFunc& send_messages);

}  // namespace cv::wireguard::conn
