// The packet-processing tunnel device: a TunnelDevice in front of the tunnel adapter's device
// that passes every packet through the local packet endpoints and packet processors registered
// when it was made. Outbound (read by the engine): local endpoints in registration order, then
// processors by ascending priority. Inbound (written by the engine): inbound normalisers by
// descending priority, local endpoints, then processors by descending priority. Packets that a
// local endpoint injects pass none of them.
//
// Over an inner device with non-blocking reads and wait files the wrapper offers them too
// (wireguard::tun::NonBlockingReader): the engine's reading thread reads the adapter and runs the
// outbound pass itself, and the wait files include the read waiter of the endpoints' outbound
// packets. Otherwise, with local endpoints, an inner read thread reads the adapter and queues the
// survivors for the engine's Read, which then also returns the endpoints' outbound packets;
// without, Read reads the adapter itself. Reads (Read, TryRead) are called by one thread at a
// time, Write by several at once; Close from any thread, also while a read waits. The inner
// device must allow concurrent Writes.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "pkg/platform/plattun/participants.h"
#include "pkg/platform/plattun/tunnel_device.h"

namespace cv::plattun {

// Wraps inner with the processors and local endpoints registered now; returns inner itself
// when there are none.
base::Result<std::shared_ptr<TunnelDevice>> WrapTunnelDeviceWithRegisteredProcessors(
    const std::shared_ptr<TunnelDevice>& inner);

// Wraps inner with the given participants (missing entries are dropped); returns inner itself
// when none are left. The result offers LUIDProvider when inner does. Attaches every local
// endpoint to the new device; one that is attached to another device already fails the
// wrapping (wrapping ErrAlreadyAttached) and leaves every endpoint as it was; inner is then left
// open for the caller to close.
base::Result<std::shared_ptr<TunnelDevice>> WrapTunnelDeviceWithLocalPacketEndpoints(
    const std::shared_ptr<TunnelDevice>& inner, std::vector<std::shared_ptr<Processor>> processors,
    std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints);

}  // namespace cv::plattun
