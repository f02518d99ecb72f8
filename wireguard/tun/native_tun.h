// NativeTun: the engine's TUN device over the platform's tunnel adapter (adapter.h), with one
// packet session. Reading waits on the session's read-wait event, or spins briefly on an empty
// ring while the measured rate is high; Close signals that event, waits for every Read, Write
// and ForceMTU in progress and only then ends the session and removes the adapter. Every
// operation is safe from any thread, also concurrently (the packet-processing device writes
// from several threads at once), except that reads (Read, TryRead) must not overlap.
//
// With offloads on (the session's OffloadsOn), Read splits what the host hands over into
// packets of the tunnel MTU (segment.h) and keeps a packet whose segments do not fit in the
// rest of the batch for the next Read; Write joins the TCP segments of a flow, and the UDP
// datagrams of one where the session takes UDP segmentation (coalesce.h).
// The engine's side sees single packets, and through TryReadUnsplit large packets whole, which
// it splits itself.
//
// Packets that cannot be delivered are counted in Dropped(). A full send ring drops packets
// without an error (the host is not keeping up; the rest of the batch goes on) and is logged at
// most once per kRingFullLogIntervalNs; a Write that reached a closed device fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/sync.h"
#include "logging/logger.h"
#include "wireguard/tun/adapter.h"
#include "wireguard/tun/drop_report.h"
#include "wireguard/tun/rate_juggler.h"
#include "wireguard/tun/tun.h"
#include "wireguard/tun/virtio_hdr.h"

namespace cv::wireguard::tun {

inline constexpr std::uint32_t kRingCapacity = 0x800000;  // 8 MiB
inline constexpr int kDefaultMTU = 1420;
// Packets one Read fills at most: the first waits, the rest are what the ring holds already.
// Enough for the segments of a 64 KiB packet down to a segment size of 512 bytes.
inline constexpr int kNativeBatchSize = 128;
// The largest packet the host hands over with offloads, virtio_net_hdr included.
inline constexpr std::size_t kOffloadReadSize = kVirtioNetHdrSize + 65535;
inline constexpr std::size_t kEventQueueCapacity = 10;
inline constexpr std::int64_t kRingFullLogIntervalNs = 10'000'000'000;  // 10 s

class NativeTun final : public Device, public NonBlockingReader, public UnsplitReader {
 public:
  NativeTun(std::unique_ptr<Adapter> adapter, std::unique_ptr<Session> session, int mtu);
  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  int BatchSize() override { return kNativeBatchSize; }
  base::Error Close() override;
  std::shared_ptr<base::Chan<Event>> Events() override { return events_; }
  int File() override { return kNoFile; }
  base::Result<int> MTU() override { return forced_mtu_.load(); }
  base::Result<std::string> Name() override { return name_; }
  BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override;
  // With offloads: a malformed packet from the host is dropped (and counted) and the read goes
  // on; a packet with more segments than bufs has entries is dropped and reported as
  // ErrTooManySegments.
  // Full ring: the packet is dropped and the batch goes on; it still counts as written. Closed
  // device or ended session: the packets not yet written are dropped and the error is ErrClosed.
  BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override;
  BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset) override;
  // With offloads on, a large packet that fits goes whole into unsplit; without, as TryRead.
  BatchResult TryReadUnsplit(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                             std::size_t offset, UnsplitPacket& unsplit) override;
  base::Error WaitForRead() override;
  std::vector<int> WaitFiles() override;
  bool PacketsHeld() override { return held_.load(); }

  // The adapter's LUID (on Linux the interface index), 0 once closed.
  std::uint64_t LUID() const;
  // Reports mtu from now on and sets it on the adapter (whose error it returns); a change puts
  // kEventMTUUpdate on the event queue. Does nothing once closed.
  base::Error ForceMTU(int mtu);
  // The running driver's version.
  base::Result<std::uint32_t> RunningVersion() const { return RunningDriverVersion(); }
  // Packets given to Write that never reached the host, and packets from the host that were
  // refused.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Where the full send ring is reported; a default Logger writes nothing.
  void SetLogger(logging::Logger logger);

 private:
  // What the ring holds now, up to a batch; count 0 without error when it is empty. With
  // unsplit, the read may end at a large packet handed over whole (TryReadUnsplit).
  BatchResult ReadAvailable(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                            std::size_t offset, UnsplitPacket* unsplit = nullptr);
  BatchResult ReadOffloaded(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                            std::size_t offset, UnsplitPacket* unsplit);
  // Whether the pending packet went whole into unsplit.
  bool HandOverUnsplit(std::span<std::span<std::uint8_t>> bufs, std::size_t offset,
                       UnsplitPacket& unsplit);
  // Until a packet may have arrived: a short spin while the rate is high, then the read-wait
  // event. The closed error once closed.
  base::Error Wait();
  BatchResult WriteOffloaded(std::span<std::span<std::uint8_t>> bufs, std::size_t offset);
  void CountDropped(std::size_t packets);
  void ReportRingFull(std::size_t packets);

  std::unique_ptr<Adapter> adapter_;
  std::unique_ptr<Session> session_;
  const bool offloads_;
  const bool udp_segmentation_;
  // With offloads: what the host handed over last, pending_ bytes not yet split (0: none).
  // Only Read uses them.
  std::vector<std::uint8_t> scratch_;
  std::size_t pending_ = 0;
  std::atomic<bool> held_{false};  // pending_ is not 0, for the waits
  const std::string name_;
  const std::uint64_t luid_;
  RateJuggler rate_;
  std::shared_ptr<base::Chan<Event>> events_;
  base::WaitGroup running_;  // Read, Write and ForceMTU calls in progress
  std::once_flag close_once_;
  std::atomic<bool> close_{false};
  std::atomic<int> forced_mtu_;
  std::atomic<std::uint64_t> dropped_{0};
  DropReport ring_full_{kRingFullLogIntervalNs};
  base::Mutex log_mu_;
  logging::Logger log_ GUARDED_BY(log_mu_);
};

// Creates (or opens) the adapter of that name and starts its session. An MTU of 0 or less
// means kDefaultMTU. Errors: "Error creating interface: %w", "Error starting session: %w".
base::Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    std::string_view name, const std::optional<GUID>& requested_guid, int mtu,
    Offloads offloads = Offloads::kOn);

// The same over an adapter that is already there (the platform's or a test double).
base::Result<std::unique_ptr<NativeTun>> NewNativeTun(std::unique_ptr<Adapter> adapter, int mtu);

}  // namespace cv::wireguard::tun
