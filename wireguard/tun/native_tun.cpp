#include "wireguard/tun/native_tun.h"

#include <algorithm>
#include <array>
#include <utility>

#include "wireguard/tun/coalesce.h"
#include "wireguard/tun/segment.h"

namespace cv::wireguard::tun {
namespace {

// One short processor pause inside a spin loop.
void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Counts a call in running for its whole length.
class RunningCall {
 public:
  explicit RunningCall(base::WaitGroup& running) : running_(running) { running_.Add(1); }
  ~RunningCall() { running_.Done(); }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  base::WaitGroup& running_;
};

// The part of buf after offset; fails when nothing is left there.
base::Result<std::span<std::uint8_t>> Room(std::span<std::uint8_t> buf, std::size_t offset) {
  if (offset >= buf.size()) {
    return base::Errorf("buffer of {} bytes has no room after offset {}", buf.size(), offset);
  }
  return buf.subspan(offset);
}

// What Read reports for a failed receive other than an empty ring.
base::Error ReceiveError(const base::Error& err) {
  if (err.Is(ErrSessionEnded)) return ErrClosed;
  if (err.Is(ErrRingCorrupt)) return base::Error::New("Send ring corrupt");
  return base::Errorf("Read failed: {}", err);
}

}  // namespace

NativeTun::NativeTun(std::unique_ptr<Adapter> adapter, std::unique_ptr<Session> session, int mtu)
    : adapter_(std::move(adapter)),
      session_(std::move(session)),
      offloads_(session_->OffloadsOn()),
      udp_segmentation_(offloads_ && session_->UDPSegmentationOn()),
      scratch_(offloads_ ? kOffloadReadSize : 0),
      name_(adapter_->Name()),
      luid_(adapter_->LUID()),
      events_(base::MakeChan<Event>(kEventQueueCapacity)),
      forced_mtu_(mtu) {}

NativeTun::~NativeTun() { Close().IgnoreError(); }

base::Error NativeTun::Close() {
  std::call_once(close_once_, [this] {
    close_.store(true);
    session_->SignalReadWait();
    running_.Wait();
    session_.reset();
    adapter_.reset();
    events_->Close();
  });
  return {};
}

base::Error NativeTun::Wait() {
  if (close_.load()) return ErrClosed;
  if (held_.load()) return {};  // the ring's files do not show what the last read held back
  const std::int64_t start = RateJuggler::MonotonicNanos();
  if (rate_.ShouldSpin(start)) {
    while (RateJuggler::MonotonicNanos() - start < kSpinloopDurationNs) {
      if (close_.load()) return ErrClosed;
      if (session_->PacketsWaiting()) return {};
      SpinPause();
    }
  }
  if (base::Error err = session_->WaitForPackets()) return base::Errorf("Read failed: {}", err);
  return close_.load() ? ErrClosed : base::Error();
}

base::Error NativeTun::WaitForRead() {
  RunningCall call(running_);
  return Wait();
}

std::vector<int> NativeTun::WaitFiles() {
  RunningCall call(running_);
  if (close_.load()) return {};
  return session_->WaitFiles();
}

BatchResult NativeTun::Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                            std::size_t offset) {
  RunningCall call(running_);
  for (;;) {
    BatchResult got = ReadAvailable(bufs, sizes, offset);
    if (got.count > 0 || !got.error.ok()) return got;
    if (base::Error err = Wait()) return {0, err};
  }
}

BatchResult NativeTun::TryRead(std::span<std::span<std::uint8_t>> bufs,
                               std::span<std::size_t> sizes, std::size_t offset) {
  RunningCall call(running_);
  return ReadAvailable(bufs, sizes, offset);
}

BatchResult NativeTun::TryReadUnsplit(std::span<std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> sizes, std::size_t offset,
                                      UnsplitPacket& unsplit) {
  RunningCall call(running_);
  unsplit.segments = 0;
  return ReadAvailable(bufs, sizes, offset, &unsplit);
}

BatchResult NativeTun::ReadAvailable(std::span<std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes, std::size_t offset,
                                     UnsplitPacket* unsplit) {
  const std::size_t n = std::min(bufs.size(), sizes.size());
  if (n == 0) return {0, base::Error::New("invalid buffer or sizes slice")};
  if (close_.load()) return {0, ErrClosed};
  if (offloads_) return ReadOffloaded(bufs.first(n), sizes.first(n), offset, unsplit);
  // An error ends the batch and is reported with the packets read so far.
  std::size_t count = 0;
  while (count < n && !close_.load()) {
    base::Result<std::span<std::uint8_t>> room = Room(bufs[count], offset);
    if (!room.ok()) return {count, room.error()};
    base::Result<std::size_t> got = session_->ReceivePacket(*room);
    if (!got.ok()) {
      if (got.error().Is(ErrNoMoreItems)) break;
      return {count, ReceiveError(got.error())};
    }
    sizes[count] = *got;
    rate_.Update(*got);
    ++count;
  }
  if (count == 0 && close_.load()) return {0, ErrClosed};
  return {count, {}};
}

bool NativeTun::HandOverUnsplit(std::span<std::span<std::uint8_t>> bufs, std::size_t offset,
                                UnsplitPacket& unsplit) {
  if (pending_ < kVirtioNetHdrSize || bufs[0].size() <= offset) return false;
  const std::span<const std::uint8_t> got(scratch_.data(), pending_);
  const base::Result<std::size_t> segments =
      CountSegments(DecodeVirtioNetHdr(got.first<kVirtioNetHdrSize>()),
                    got.subspan(kVirtioNetHdrSize), bufs[0].size() - offset);
  if (!segments.ok() || *segments < 2 || *segments > bufs.size()) return false;
  std::swap(scratch_, unsplit.bytes);
  if (scratch_.size() < kOffloadReadSize) scratch_.resize(kOffloadReadSize);
  unsplit.size = pending_;
  unsplit.segments = *segments;
  pending_ = 0;
  return true;
}

BatchResult NativeTun::ReadOffloaded(std::span<std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes, std::size_t offset,
                                     UnsplitPacket* unsplit) {
  std::size_t count = 0;
  held_.store(false);
  while (count < bufs.size() && !close_.load()) {
    if (pending_ == 0) {
      base::Result<std::size_t> got = session_->ReceivePacket(scratch_);
      if (!got.ok()) {
        if (got.error().Is(ErrNoMoreItems)) break;
        return {count, ReceiveError(got.error())};
      }
      pending_ = *got;
      rate_.Update(pending_);
    }
    if (unsplit != nullptr && HandOverUnsplit(bufs, offset, *unsplit)) return {count, {}};
    base::Result<std::size_t> split = ErrMalformedOffload;
    if (pending_ >= kVirtioNetHdrSize) {
      const std::span<const std::uint8_t> got(scratch_.data(), pending_);
      split = SplitPacket(DecodeVirtioNetHdr(got.first<kVirtioNetHdrSize>()),
                          got.subspan(kVirtioNetHdrSize), bufs.subspan(count), sizes.subspan(count),
                          offset);
    }
    if (split.ok()) {
      count += *split;
      pending_ = 0;
      continue;
    }
    // Segments that do not fit behind what this batch holds go first in the next one.
    if (split.error().Is(ErrTooManySegments) && count > 0) {
      held_.store(true);
      return {count, {}};
    }
    pending_ = 0;
    CountDropped(1);
    if (split.error().Is(ErrTooManySegments)) return {0, ErrTooManySegments};
  }
  if (count == 0 && close_.load()) return {0, ErrClosed};
  return {count, {}};
}

void NativeTun::CountDropped(std::size_t packets) {
  dropped_.fetch_add(packets, std::memory_order_relaxed);
}

BatchResult NativeTun::Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) {
  RunningCall call(running_);
  if (close_.load()) {
    CountDropped(bufs.size());
    return {0, ErrClosed};
  }
  if (offloads_) return WriteOffloaded(bufs, offset);
  std::size_t full = 0;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    base::Result<std::span<std::uint8_t>> packet = Room(bufs[i], offset);
    base::Error err = packet.ok() ? base::Error() : packet.error();
    if (packet.ok()) {
      rate_.Update(packet->size());
      const std::span<const std::uint8_t> parts[] = {*packet};
      err = session_->SendPacket(parts);
      if (!err) continue;
      if (err.Is(ErrRingFull)) {
        ++full;
        continue;
      }
    }
    CountDropped(full + bufs.size() - i);
    if (err.Is(ErrSessionEnded)) return {i, ErrClosed};
    return {i, base::Errorf("Write failed: {}", err)};
  }
  if (full > 0) {
    CountDropped(full);
    ReportRingFull(full);
  }
  return {bufs.size(), {}};
}

BatchResult NativeTun::WriteOffloaded(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) {
  Coalescer coalescer(udp_segmentation_);
  std::array<Coalescer::Packet, Coalescer::kMaxBatch> packets;
  std::size_t written = 0;  // handled, in the order of bufs; with a full ring dropped yet handled
  std::size_t full = 0;
  while (written < bufs.size()) {
    // A part of the batch, up to the first buffer without room, which fails the Write.
    std::size_t n = 0;
    base::Error no_room;
    while (n < packets.size() && written + n < bufs.size()) {
      base::Result<std::span<std::uint8_t>> packet = Room(bufs[written + n], offset);
      if (!packet.ok()) {
        no_room = base::Errorf("Write failed: {}", packet.error());
        break;
      }
      rate_.Update(packet->size());
      packets[n++] = *packet;
    }
    coalescer.Plan(std::span(packets).first(n));
    for (std::size_t k = 0; k < coalescer.Units(); ++k) {
      base::Error err = session_->SendPacket(coalescer.Parts(k));
      if (err && !err.Is(ErrRingFull)) {
        CountDropped(full + bufs.size() - written);
        if (err.Is(ErrSessionEnded)) return {written, ErrClosed};
        return {written, base::Errorf("Write failed: {}", err)};
      }
      if (err) full += coalescer.Members(k);
      written += coalescer.Members(k);
    }
    if (no_room) {
      CountDropped(full + bufs.size() - written);
      return {written, no_room};
    }
  }
  if (full > 0) {
    CountDropped(full);
    ReportRingFull(full);
  }
  return {bufs.size(), {}};
}

void NativeTun::ReportRingFull(std::size_t packets) {
  const std::optional<std::uint64_t> due = ring_full_.Add(packets, RateJuggler::MonotonicNanos());
  if (!due) return;
  logging::Logger log;
  {
    base::MutexLock lock(log_mu_);
    log = log_;
  }
  log.Warnf("Dropped {} packets for the host: {}", *due, ErrRingFull);
}

void NativeTun::SetLogger(logging::Logger logger) {
  base::MutexLock lock(log_mu_);
  log_ = std::move(logger);
}

std::uint64_t NativeTun::LUID() const { return close_.load() ? 0 : luid_; }

base::Error NativeTun::ForceMTU(int mtu) {
  RunningCall call(running_);
  if (close_.load()) return {};
  const int old = forced_mtu_.exchange(mtu);
  base::Error err = adapter_->SetMTU(mtu);
  if (old != mtu) events_->TrySend(kEventMTUUpdate);
  return err;
}

base::Result<std::unique_ptr<NativeTun>> NewNativeTun(std::unique_ptr<Adapter> adapter, int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  if (base::Error err = adapter->SetMTU(mtu)) {
    return base::Errorf("Error creating interface: {}", err);
  }
  base::Result<std::unique_ptr<Session>> session = adapter->StartSession(kRingCapacity);
  if (!session.ok()) return base::Errorf("Error starting session: {}", session.error());
  return std::make_unique<NativeTun>(std::move(adapter), std::move(session).value(), mtu);
}

base::Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    std::string_view name, const std::optional<GUID>& requested_guid, int mtu, Offloads offloads) {
  base::Result<std::unique_ptr<Adapter>> adapter = CreateAdapter(name, requested_guid, offloads);
  if (!adapter.ok()) return base::Errorf("Error creating interface: {}", adapter.error());
  return NewNativeTun(std::move(adapter).value(), mtu);
}

}  // namespace cv::wireguard::tun
