// Sending the in-tunnel control messages of a peer. They bypass the staging and encryption
// queues: each is sealed under the peer's current keypair and sent on the calling task, so it may
// overtake data packets still queued for the peer (the receiver's replay window allows that).
#pragma once

#include <cstdint>
#include <span>

#include "wireguard/device/control_message.h"

namespace cv::wireguard::device {

struct Peer;

// Sends one control message of type with payload. Not sent, without an error, when the peer is
// not running or has no current keypair that may still send.
ControlSendResult SendControlPacket(Peer& peer, std::uint32_t type,
                                    std::span<const std::uint8_t> payload);

}  // namespace cv::wireguard::device
