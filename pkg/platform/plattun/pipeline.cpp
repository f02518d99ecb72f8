#include "pkg/platform/plattun/pipeline.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace cv::plattun {

const base::Error ErrInjectedQueueFull = base::Error::New("injected tunnel packet queue full");

namespace {

constexpr int kDefaultInnerBatchSize = 64;
constexpr std::size_t kDefaultInnerPacketRoom = 65535;

// One time stamp serves a whole batch.
base::Time BatchTime() { return base::Time::FromTimePoint(std::chrono::system_clock::now()); }

// The packet at offset in buf, or none when buf ends before it starts.
std::span<std::uint8_t> PacketAt(std::span<std::uint8_t> buf, std::size_t offset,
                                 std::size_t size) {
  if (offset > buf.size() || size > buf.size() - offset) return {};
  return buf.subspan(offset, size);
}

// The continuations a pass collected, by processor position; every one held at the end is
// aborted. Inline room for the usual single processor keeps the pass free of allocations.
class HeldContinuations {
 public:
  explicit HeldContinuations(std::size_t positions) : held_(positions) {}
  ~HeldContinuations() { AbortAll(); }

  std::unique_ptr<InboundPacketContinuation>& at(std::size_t i) { return held_[i]; }
  void AbortAll() {
    for (auto& continuation : held_) {
      if (continuation) std::exchange(continuation, nullptr)->AbortInboundTunnelPacket();
    }
  }

 private:
  boost::container::small_vector<std::unique_ptr<InboundPacketContinuation>, 4> held_;
};

// The inner device's non-blocking face, when it has files to wait on.
wireguard::tun::NonBlockingReader* WaitableFace(TunnelDevice& inner) {
  auto* face = dynamic_cast<wireguard::tun::NonBlockingReader*>(&inner);
  return face != nullptr && !face->WaitFiles().empty() ? face : nullptr;
}

// None when the system has no file to spare: the inner read thread takes over then.
std::unique_ptr<ReadWaiter> NewReadWaiter() {
  base::Result<std::unique_ptr<ReadWaiter>> waiter = ReadWaiter::New();
  return waiter.ok() ? std::move(waiter).value() : nullptr;
}

}  // namespace

// The processors' work across the packets of one pass over a batch, by processor position,
// begun when the pass first reaches the processor.
class Pipeline::BatchWorks {
 public:
  BatchWorks(const std::vector<std::shared_ptr<Processor>>& processors, Direction direction)
      : processors_(processors), direction_(direction), works_(processors.size()) {}

  BatchWork* at(std::size_t i) {
    Work& work = works_[i];
    if (!work.begun) {
      work.begun = true;
      work.work = processors_[i]->BeginTunnelBatch(direction_);
    }
    return work.work.get();
  }

 private:
  struct Work {
    std::unique_ptr<BatchWork> work;
    bool begun = false;
  };

  const std::vector<std::shared_ptr<Processor>>& processors_;
  const Direction direction_;
  boost::container::small_vector<Work, 4> works_;
};

Pipeline::Pipeline(std::shared_ptr<TunnelDevice> inner,
                   std::vector<std::shared_ptr<Processor>> processors,
                   std::vector<std::shared_ptr<LocalPacketEndpoint>> endpoints)
    : inner_(std::move(inner)),
      processors_(std::move(processors)),
      endpoints_(std::move(endpoints)),
      nonblocking_(WaitableFace(*inner_)),
      waiter_(nonblocking_ != nullptr && !endpoints_.empty() ? NewReadWaiter() : nullptr),
      queue_(kInjectedReadQueueCapacity, waiter_.get()) {
  for (const auto& processor : processors_) {
    normalizers_.push_back(dynamic_cast<InboundPacketNormalizer*>(processor.get()));
  }
  if (nonblocking_ != nullptr && (endpoints_.empty() || waiter_)) {
    read_mode_ = ReadMode::kNonBlocking;
    wait_files_ = nonblocking_->WaitFiles();
    if (waiter_) wait_files_.push_back(waiter_->File());
  } else {
    nonblocking_ = nullptr;
    read_mode_ = endpoints_.empty() ? ReadMode::kSynchronous : ReadMode::kQueued;
  }
}

bool Pipeline::OutboundPass(std::span<std::uint8_t> packet, base::Time now, BatchWorks& works) {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->ProcessLocalTunnelPacket(kDirectionOutbound, packet, now) !=
        DispositionContinue) {
      return false;
    }
  }
  if (processors_.empty()) return true;
  PacketContext context(kDirectionOutbound, packet, now);
  for (std::size_t i = 0; i < processors_.size(); ++i) {
    context.SetBatch(works.at(i));
    if (processors_[i]->ProcessTunnelPacket(context) != DispositionContinue) return false;
  }
  return true;
}

bool Pipeline::InboundPass(std::span<std::uint8_t> packet, base::Time now, BatchWorks& works) {
  PacketContext context(kDirectionInbound, packet, now);
  HeldContinuations held(processors_.size());
  for (std::size_t i = processors_.size(); i-- > 0;) {
    if (!normalizers_[i]) continue;
    context.SetBatch(works.at(i));
    NormalizeResult normalized = normalizers_[i]->NormalizeInboundTunnelPacket(context);
    held.at(i) = std::move(normalized.continuation);
    if (normalized.disposition != DispositionContinue) return false;  // held aborts them all
  }
  for (const auto& endpoint : endpoints_) {
    if (endpoint->ProcessLocalTunnelPacket(kDirectionInbound, packet, now) != DispositionContinue) {
      return false;
    }
  }
  for (std::size_t i = processors_.size(); i-- > 0;) {
    Disposition disposition;
    context.SetBatch(works.at(i));
    if (std::unique_ptr<InboundPacketContinuation> continuation = std::move(held.at(i))) {
      disposition = continuation->ProcessInboundTunnelPacket(context);
    } else {
      disposition = processors_[i]->ProcessTunnelPacket(context);
    }
    if (disposition != DispositionContinue) return false;  // those of lower positions abort
  }
  return true;
}

std::size_t Pipeline::PassAndCompact(std::span<std::span<std::uint8_t>> bufs,
                                     std::span<std::size_t> sizes, std::size_t offset,
                                     std::size_t count) {
  count = std::min({count, bufs.size(), sizes.size()});
  const base::Time now = BatchTime();
  BatchWorks works(processors_, kDirectionOutbound);
  std::size_t survivors = 0;
  for (std::size_t j = 0; j < count; ++j) {
    std::span<std::uint8_t> packet = PacketAt(bufs[j], offset, sizes[j]);
    if (packet.empty() || !OutboundPass(packet, now, works)) continue;
    if (j != survivors) {
      std::span<std::uint8_t> to = PacketAt(bufs[survivors], offset, packet.size());
      if (to.empty()) continue;  // a shorter buffer than the packet's own: lost
      std::memmove(to.data(), packet.data(), packet.size());
      sizes[survivors] = packet.size();
    }
    ++survivors;
  }
  return survivors;
}

BatchResult Pipeline::ReadSynchronously(std::span<std::span<std::uint8_t>> bufs,
                                        std::span<std::size_t> sizes, std::size_t offset) {
  // Without local endpoints nothing injects, so there is no queue to look at first.
  for (;;) {
    if (done_.load()) return {0, ErrClosed};
    BatchResult got = inner_->Read(bufs, sizes, offset);
    // Packets that come with an error are processed too: none reaches the engine unfiltered.
    const std::size_t survivors = PassAndCompact(bufs, sizes, offset, got.count);
    if (got.error || survivors > 0) return {survivors, got.error};
  }
}

BatchResult Pipeline::ReadNonBlocking(std::span<std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> sizes, std::size_t offset) {
  for (;;) {
    BatchResult got = TryRead(bufs, sizes, offset);
    if (got.count > 0 || got.error) return got;
    if (base::Error err = WaitForRead()) return {0, err};
  }
}

BatchResult Pipeline::TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                              std::size_t offset) {
  if (done_.load()) return {0, ErrClosed};
  if (waiter_) {
    if (bufs.empty() || sizes.empty() || sizes.size() < bufs.size()) {
      return {0, base::Error::New("invalid buffer or sizes slice")};
    }
    MeasureReadRooms(bufs, offset);
    read_batch_.clear();
    queue_.TryPopPackets(read_rooms_, read_batch_);
    if (!read_batch_.empty()) return CopyOutReadBatch(bufs, sizes, offset);
  }
  BatchResult got = nonblocking_->TryRead(bufs, sizes, offset);
  // As in ReadSynchronously, packets that come with an error are processed too.
  return {PassAndCompact(bufs, sizes, offset, got.count), got.error};
}

base::Error Pipeline::WaitForRead() {
  if (done_.load()) return ErrClosed;
  if (!waiter_) return nonblocking_->WaitForRead();
  if (nonblocking_->PacketsHeld()) return {};
  // Shutdown sets the waiter for good, so this never outlasts the device.
  if (base::Error err = WaitReadable(wait_files_)) return err;
  return done_.load() ? ErrClosed : base::Error();
}

std::vector<int> Pipeline::WaitFiles() const {
  if (done_.load()) return {};
  return wait_files_;
}

base::Error Pipeline::CopyOut(const QueuedTunnelPacket& entry, std::span<std::uint8_t> buf,
                              std::size_t offset, std::size_t& size) {
  base::Error err;
  const std::size_t length = entry.length;
  if (buf.size() < offset) {
    err = base::Errorf("offset {} exceeds buffer size {}", offset, buf.size());
  } else if (length > buf.size() - offset) {
    err = base::Errorf("packet length {} with offset {} exceeds buffer size {}", length, offset,
                       buf.size());
  } else {
    std::span<const std::uint8_t> packet = entry.Packet();
    std::copy(packet.begin(), packet.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
    size = length;
  }
  return err;
}

BatchResult Pipeline::ReadQueued(std::span<std::span<std::uint8_t>> bufs,
                                 std::span<std::size_t> sizes, std::size_t offset) {
  if (bufs.empty() || sizes.empty() || sizes.size() < bufs.size()) {
    return {0, base::Error::New("invalid buffer or sizes slice")};
  }
  if (done_.load()) return {0, ErrClosed};
  std::optional<QueuedTunnelPacket> first = queue_.PopWaiting();
  if (!first) return {0, ErrClosed};
  if (first->err) return {0, first->err};
  // Queued packets had their pass already (or, injected, get none); an error entry stays at the
  // front for the next Read. One take for the rest of the batch, ending with the first packet
  // that cannot be copied.
  MeasureReadRooms(bufs, offset);
  read_batch_.clear();
  read_batch_.push_back(std::move(*first));
  if (read_batch_[0].length <= read_rooms_[0] && !done_.load()) {
    queue_.TryPopPackets(std::span(read_rooms_).subspan(1), read_batch_);
  }
  return CopyOutReadBatch(bufs, sizes, offset);
}

void Pipeline::MeasureReadRooms(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) {
  read_rooms_.clear();
  for (std::span<std::uint8_t> buf : bufs) {
    read_rooms_.push_back(buf.size() >= offset ? buf.size() - offset : 0);
  }
}

BatchResult Pipeline::CopyOutReadBatch(std::span<std::span<std::uint8_t>> bufs,
                                       std::span<std::size_t> sizes, std::size_t offset) {
  BatchResult result;
  for (; result.count < read_batch_.size(); ++result.count) {
    const std::size_t i = result.count;
    result.error = CopyOut(read_batch_[i], bufs[i], offset, sizes[i]);
    if (result.error) break;
  }
  pool_.Put(read_batch_);
  read_batch_.clear();
  return result;
}

BatchResult Pipeline::Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) {
  const base::Time now = BatchTime();
  std::size_t survivors = 0;
  {
    BatchWorks works(processors_, kDirectionInbound);
    for (std::size_t j = 0; j < bufs.size(); ++j) {
      if (bufs[j].size() <= offset || !InboundPass(bufs[j].subspan(offset), now, works)) continue;
      std::swap(bufs[survivors], bufs[j]);
      ++survivors;
    }
  }  // the processors' work ends before the survivors reach the host
  if (survivors == 0) return {0, {}};
  return inner_->Write(bufs.first(survivors), offset);
}

base::Error Pipeline::Inject(Direction direction, std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  const std::span<const std::uint8_t> one[] = {packet};
  return InjectBatch(direction, one);
}

base::Error Pipeline::InjectBatch(Direction direction,
                                  std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return {};
  if (done_.load()) return ErrClosed;
  if (direction == kDirectionInbound) return InjectInbound(packets);
  if (direction == kDirectionOutbound) {
    base::Error first;
    for (std::span<const std::uint8_t> packet : packets) {
      if (base::Error err = InjectOutbound(packet); err && !first) first = err;
    }
    return first;
  }
  return base::Errorf("unsupported tunnel packet direction {}", base::Quote(direction));
}

base::Error Pipeline::InjectInbound(std::span<const std::span<const std::uint8_t>> packets) {
  // Straight to the host; the inner device needs the same headroom as the engine's writes. The
  // copies live in storage of the calling thread, kept for its next batch.
  thread_local std::vector<std::vector<std::uint8_t>> storage;
  thread_local std::vector<std::span<std::uint8_t>> bufs;
  if (storage.size() < packets.size()) storage.resize(packets.size());
  bufs.clear();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].empty()) continue;
    std::vector<std::uint8_t>& buffer = storage[i];
    buffer.resize(kInnerReadOffset + packets[i].size());
    std::copy(packets[i].begin(), packets[i].end(), buffer.begin() + kInnerReadOffset);
    bufs.emplace_back(buffer);
  }
  if (bufs.empty()) return {};
  return inner_->Write(bufs, kInnerReadOffset).error;
}

base::Error Pipeline::InjectOutbound(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  QueuedTunnelPacket entry{pool_.Get(packet.size()), 0, packet.size(), {}};
  std::copy(packet.begin(), packet.end(), entry.storage.Bytes().begin());
  switch (queue_.TryPush(entry)) {
    case InjectedReadQueue::PushResult::kQueued:
      return {};
    case InjectedReadQueue::PushResult::kFull:
      pool_.Put(std::move(entry.storage));
      return ErrInjectedQueueFull;
    case InjectedReadQueue::PushResult::kClosed:
      pool_.Put(std::move(entry.storage));
      return ErrClosed;
  }
  return ErrClosed;
}

void Pipeline::ReadInnerLoop() {
  const int batch_size = inner_->BatchSize() > 0 ? inner_->BatchSize() : kDefaultInnerBatchSize;
  base::Result<int> mtu = inner_->MTU();
  const std::size_t room =
      mtu.ok() && *mtu > 0 ? static_cast<std::size_t>(*mtu) : kDefaultInnerPacketRoom;
  const auto batch = static_cast<std::size_t>(batch_size);
  std::vector<PooledBuffer> buffers;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes(batch);
  for (std::size_t j = 0; j < batch; ++j) {
    buffers.push_back(pool_.Get(room + kInnerReadOffset));
    bufs.push_back(buffers.back().Bytes());
  }
  // The survivors of one read and the slots they came from, queued together.
  std::vector<QueuedTunnelPacket> survivors;
  std::vector<std::size_t> slots;
  std::vector<PooledBuffer> fresh;  // their slots' new buffers
  survivors.reserve(batch);
  slots.reserve(batch);
  fresh.reserve(batch);
  while (!done_.load()) {
    BatchResult got = inner_->Read(bufs, sizes, kInnerReadOffset);
    const std::size_t count = std::min(got.count, batch);
    const base::Time now = BatchTime();
    survivors.clear();
    slots.clear();
    {
      BatchWorks works(processors_, kDirectionOutbound);
      for (std::size_t j = 0; j < count; ++j) {
        std::span<std::uint8_t> packet = PacketAt(bufs[j], kInnerReadOffset, sizes[j]);
        if (packet.empty() || !OutboundPass(packet, now, works)) continue;  // the buffer stays
        survivors.push_back({std::move(buffers[j]), kInnerReadOffset, sizes[j], {}});
        slots.push_back(j);
      }
    }  // the processors' work ends before the reader waits for room in the queue
    // A full queue holds the reader back, so the adapter's own queue slows the host's senders
    // as it does without local endpoints; Shutdown ends the wait.
    const std::size_t queued = queue_.PushAllWaiting(survivors);
    fresh.resize(queued);
    pool_.Get(room + kInnerReadOffset, fresh);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::size_t j = slots[k];
      buffers[j] = std::move(k < queued ? fresh[k] : survivors[k].storage);
      bufs[j] = buffers[j].Bytes();
    }
    if (queued < survivors.size()) break;
    if (got.error) {
      if (!done_.load()) queue_.PushWaiting({{}, 0, 0, got.error});
      break;
    }
  }
  for (PooledBuffer& buffer : buffers) pool_.Put(std::move(buffer));
}

void Pipeline::Shutdown() {
  done_.store(true);
  for (QueuedTunnelPacket& entry : queue_.CloseAndDrain()) pool_.Put(std::move(entry.storage));
}

}  // namespace cv::plattun
