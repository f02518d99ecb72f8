// Sends of the UDP bind. A batch goes to the kernel in one sendmmsg where it can; a run of
// equal-size datagrams to the endpoint (the last may be shorter) becomes one message that the
// kernel splits by its UDP_SEGMENT size, every other datagram is a message of its own.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/conn/udp_socket_linux.h"

namespace cv::wireguard::conn {

// Sends the datagrams, in order, through the socket to dst without waiting for room: what finds
// the send buffer full is lost. When the kernel refuses segmentation (EIO or EINVAL for a
// segmented message) it goes off for the socket and the rest is sent again without; the send
// that switched it off fails with ErrUDPGSODisabled, carrying the result of the rest.
base::Error SendDatagrams(UDPSocket& socket, std::span<const std::span<const std::uint8_t>> bufs,
                          const UDPEndpoint& dst, const SendMessagesFunc& send_messages);

}  // namespace cv::wireguard::conn
