// A bind on real UDP sockets: one IPv4 and one IPv6 socket on the same port (either family alone
// when the host lacks the other). Each socket has its receive function ("receiveIPv4",
// "receiveIPv6") that takes up to BatchSize datagrams per system call; Send hands a batch to the
// kernel in one call where it can. Close wakes blocked receivers, which then fail with
// ErrClosed.
#pragma once

#include <memory>

#include "wireguard/conn/conn.h"

namespace cv::wireguard::conn {

// Batch size of the UDP bind: datagrams per receive call and per system call of Send.
inline constexpr int kUDPBindBatchSize = 128;

// A closed UDP bind. Its endpoints come from ParseEndpoint or received packets; Send takes only
// those. Endpoints keep no source address: the kernel picks it for every datagram.
std::unique_ptr<Bind> NewUDPBind();

}  // namespace cv::wireguard::conn
