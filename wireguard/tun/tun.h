// The TUN interface of the WireGuard engine: a layer-3 device that the engine reads the host's
// packets from and writes decrypted packets to, in batches. One thread calls Read and one thread
// calls Write at a time (the packet-processing device in front of it may allow more); Close,
// MTU, Name and Events may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"

namespace cv::wireguard::tun {

// What Read and Write report once the device is closed: "file already closed".
extern const base::Error ErrClosed;
// What Read reports when it dropped a packet whose segments do not fit in the buffers it was
// given: "too many segments". Reading may go on.
extern const base::Error ErrTooManySegments;

// A bit set of changes the device reports through Events.
using Event = std::uint32_t;
inline constexpr Event kEventUp = 1;
inline constexpr Event kEventDown = 2;
inline constexpr Event kEventMTUUpdate = 4;

// File() of a device that has no OS handle to hand out.
inline constexpr int kNoFile = -1;

// The outcome of a batch Read or Write: how many packets it handled, and why it stopped or what
// went wrong (empty when all went well). A non-empty error may come with a count above zero.
struct BatchResult {
  std::size_t count = 0;
  base::Error error;
};

class Device {
 public:
  virtual ~Device() = default;

  // How many packets one Read or Write may carry.
  virtual int BatchSize() = 0;
  // Closes the device: pending and later Reads and Writes fail with ErrClosed and the event
  // queue is closed. Later calls do nothing and succeed.
  virtual base::Error Close() = 0;
  // The device's event queue, closed by Close.
  virtual std::shared_ptr<base::Chan<Event>> Events() = 0;
  // The device's OS handle, or kNoFile.
  virtual int File() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Waits for at least one packet and fills up to min(bufs.size(), sizes.size()) of them: packet
  // i goes into bufs[i] from byte offset on (cut to the room there), its length into sizes[i].
  // The count is the number of packets filled.
  virtual BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) = 0;
  // Writes the packets bufs[i][offset:] in order. The device may reorder the entries of bufs
  // (not their bytes); the caller must not rely on their order afterwards.
  virtual BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) = 0;
};

// The optional face of a device whose reading splits into a wait and a read that never waits, so
// that a thread that has just written to the device can take the host's answer at once instead of
// waking the reader (find it with dynamic_cast). TryRead and Read calls must not overlap (the
// caller serialises them); WaitForRead may run alongside either.
class NonBlockingReader {
 public:
  virtual ~NonBlockingReader() = default;

  // As Device::Read, without waiting: a count of 0 and no error when nothing has arrived.
  virtual BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                              std::size_t offset) = 0;
  // Returns once a packet may have arrived, possibly early; ErrClosed once the device is closed.
  virtual base::Error WaitForRead() = 0;
  // Whether the last read left packets that it took from the host but had no room for; they come
  // first in the next read, and the wait files do not show them.
  virtual bool PacketsHeld() { return false; }
  // Files that turn readable when a packet may have arrived or the device has closed
  // (level-triggered), for a caller that waits on them together with other files instead of
  // WaitForRead; empty when the device has none.
  virtual std::vector<int> WaitFiles() { return {}; }
};

// A large packet from the host, handed over whole: bytes[0, size) holds its virtio_net_hdr and
// the packet, which SplitPacket (segment.h) makes into `segments` packets; segments is 0 while
// none is held.
struct UnsplitPacket {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  std::size_t segments = 0;
};

// The optional face of a non-blocking reader with offloads that can leave the split of a large
// packet to its caller, so that the packet is split on the thread that processes it (find it
// with dynamic_cast). Its calls count as TryRead calls and must not overlap them.
class UnsplitReader {
 public:
  virtual ~UnsplitReader() = default;

  // As TryRead, except that the read ends at a segmentation-offload packet of more than one
  // segment that would fit in bufs: at most bufs.size() segments, each within bufs[0] after
  // offset. That packet goes into unsplit (its bytes swapped in, whatever their size before),
  // after the count packets in bufs. unsplit.segments is 0 when the read held none.
  virtual BatchResult TryReadUnsplit(std::span<std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes, std::size_t offset,
                                     UnsplitPacket& unsplit) = 0;
};

}  // namespace cv::wireguard::tun
