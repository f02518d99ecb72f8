// The OS side of NativeTun: one layer-3 network adapter and one packet session on it, shaped
// after the operations of the Wintun driver that the device relies on. Linux implements it with
// the TUN driver (adapter_linux.cpp): the adapter is a TUN interface opened by name, its LUID
// the interface index, the session the non-blocking TUN file with an eventfd as read-wait event.
// With offloads the session's packets carry a virtio_net_hdr in front (virtio_hdr.h) in both
// directions, and the host hands over and takes segmentation-offload packets.
//
// A Session is used by one reading and one writing thread at a time; SignalReadWait may be
// called from any thread. The adapter must outlive its session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::wireguard::tun {

// Results of the session's ring operations that the device branches on.
extern const base::Error ErrNoMoreItems;   // "no more items": the receive ring is empty
extern const base::Error ErrSessionEnded;  // "session ended": the adapter went away
extern const base::Error ErrRingCorrupt;   // "ring corrupt"
extern const base::Error ErrRingFull;      // "send ring full": the host takes no more for now

using GUID = std::array<std::uint8_t, 16>;

class Session {
 public:
  // Ends the session.
  virtual ~Session() = default;

  // Takes the next packet from the receive ring, copies it into dst (cut to dst's size) and
  // returns the copied length. ErrNoMoreItems when the ring is empty, ErrSessionEnded,
  // ErrRingCorrupt or another error.
  virtual base::Result<std::size_t> ReceivePacket(std::span<std::uint8_t> dst) = 0;
  // Blocks until a packet may have arrived or the read-wait event is signalled; may return
  // early. Once signalled, the event stays signalled.
  virtual base::Error WaitForPackets() = 0;
  // Whether a packet may be in the receive ring or the read-wait event is signalled; never blocks.
  virtual bool PacketsWaiting() = 0;
  virtual void SignalReadWait() = 0;
  // The files WaitForPackets waits on, for a caller that waits on them itself; empty when the
  // session has none.
  virtual std::vector<int> WaitFiles() const { return {}; }
  // Queues one packet for the host, made of parts in order: ErrRingFull when there is no room
  // now, ErrSessionEnded, or another error.
  virtual base::Error SendPacket(std::span<const std::span<const std::uint8_t>> parts) = 0;
  // Whether packets in both directions begin with a virtio_net_hdr.
  virtual bool OffloadsOn() const = 0;
  // Whether the host also takes UDP segmentation-offload packets.
  virtual bool UDPSegmentationOn() const { return false; }
};

// Whether a TUN device hands segmentation and checksums to the engine's side (on by default;
// off for comparison and for kernels that refuse it).
enum class Offloads { kOn, kOff };

class Adapter {
 public:
  // Removes the adapter (one that existed before it was opened stays).
  virtual ~Adapter() = default;

  // The adapter's interface name.
  virtual std::string Name() const = 0;
  virtual std::uint64_t LUID() const = 0;
  // Sets the MTU that the host uses on the adapter.
  virtual base::Error SetMTU(int mtu) = 0;
  // A session whose rings hold ring_capacity bytes each.
  virtual base::Result<std::unique_ptr<Session>> StartSession(std::uint32_t ring_capacity) = 0;
};

// Creates the adapter of that name, or opens it when it exists. The requested GUID may be none
// (the driver picks one); platforms whose adapters have no GUID ignore it. Offloads are used
// where the platform has them; the session tells whether they are on.
base::Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name,
                                                     const std::optional<GUID>& requested_guid,
                                                     Offloads offloads);

// The version of the running driver; fails when it cannot be told.
base::Result<std::uint32_t> RunningDriverVersion();

}  // namespace cv::wireguard::tun
