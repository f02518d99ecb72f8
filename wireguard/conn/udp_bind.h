// A bind on real UDP sockets: one IPv4 and one IPv6 socket on the same port (either family alone
// when the host lacks the other). Each socket has its receive function ("receiveIPv4",
// "receiveIPv6") that takes up to BatchSize datagrams per call, with one system call for many
// datagrams and coalesced datagrams (UDP_GRO) split into their segments. Send hands a batch to the
// kernel in one call where it can, runs of equal-size datagrams as one segmented send
// (UDP_SEGMENT); a socket whose kernel refuses segmentation sends without it from then on. Close
// wakes blocked receivers, which then fail with ErrClosed.
#pragma once

#include <functional>
#include <memory>

#include "wireguard/conn/conn.h"

struct mmsghdr;

namespace cv::wireguard::conn {

// Batch size of the UDP bind: datagrams per receive call and per system call of Send.
inline constexpr int kUDPBindBatchSize = 128;

// How the bind hands messages to the kernel: sendmmsg(2) and its contract (the number of messages
// sent, or -1 with errno set). Tests stand in for a kernel that refuses segmentation.
using SendMessagesFunc = std::function<int(int fd, mmsghdr* msgs, unsigned count, int flags)>;

struct UDPBindOptions {
  // Segmented sends (UDP_SEGMENT) and coalesced receives (UDP_GRO); without them every datagram
  // crosses the kernel on its own (for comparison).
  bool offloads = true;
  // Defaults to sendmmsg.
  SendMessagesFunc send_messages;
};

// A closed UDP bind. Its endpoints come from ParseEndpoint or received packets; Send takes only
// those. Endpoints keep no source address: the kernel picks it for every datagram.
std::unique_ptr<Bind> NewUDPBind(UDPBindOptions options = {});

}  // namespace cv::wireguard::conn
