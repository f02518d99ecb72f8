// Test doubles for the packet-processing tunnel device: an in-memory inner device, processors
// and normalisers that follow a script and record what they saw, and a local endpoint standing
// in for the in-tunnel stack. Header-only so that it stays out of the library.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/plattun/local_endpoint_base.h"
#include "pkg/platform/plattun/participants.h"
#include "pkg/platform/plattun/read_waiter.h"
#include "pkg/platform/plattun/tunnel_device.h"

namespace cv::plattun::testing {

using Bytes = std::vector<std::uint8_t>;

// What participants did, in order, as "name:what" lines.
class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The inner device: Read hands out what Feed queued (waiting for the first), Write records.
class MemoryDevice : public TunnelDevice {
 public:
  explicit MemoryDevice(int batch_size = 4, int mtu = 1420) : batch_size_(batch_size), mtu_(mtu) {}

  // A packet from the host, or a read error that ends the batch it falls into.
  void Feed(Bytes packet) { Push(std::move(packet)); }
  void FeedError(base::Error err) { Push(std::move(err)); }

  std::vector<Bytes> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  int write_calls() const { return write_calls_.load(); }
  int close_calls() const { return close_calls_.load(); }
  void set_close_error(base::Error err) { close_error_ = std::move(err); }

  int BatchSize() override { return batch_size_; }
  base::Error Close() override {
    ++close_calls_;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      OnReadable(true);
    }
    changed_.notify_all();
    events_->Close();
    return close_error_;
  }
  std::shared_ptr<base::Chan<wireguard::tun::Event>> Events() override { return events_; }
  int File() override { return wireguard::tun::kNoFile; }
  logging::Logger Log() override { return logging::Logger(); }
  base::Result<int> MTU() override { return mtu_; }
  base::Result<std::string> Name() override { return std::string("mem0"); }
  void SetLogger(logging::Logger) override { ++set_logger_calls; }

  BatchResult Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset) override {
    return Take(bufs, sizes, offset, true);
  }

  BatchResult Write(std::span<std::span<std::uint8_t>> bufs, std::size_t offset) override {
    ++write_calls_;
    std::lock_guard lock(mu_);
    if (closed_) return {0, ErrClosed};
    for (auto buf : bufs) written_.emplace_back(buf.begin() + static_cast<long>(offset), buf.end());
    return {bufs.size(), {}};
  }

  std::atomic<int> set_logger_calls{0};

 protected:
  // Hands out what is queued, after waiting for something when asked to.
  BatchResult Take(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                   std::size_t offset, bool wait) {
    std::unique_lock lock(mu_);
    if (wait) changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return {0, ErrClosed};
    BatchResult got;
    while (!queue_.empty() && got.count < std::min(bufs.size(), sizes.size())) {
      base::Result<Bytes> next = std::move(queue_.front());
      queue_.pop_front();
      if (!next.ok()) {
        got.error = next.error();
        break;
      }
      std::copy(next->begin(), next->end(), bufs[got.count].begin() + static_cast<long>(offset));
      sizes[got.count++] = next->size();
    }
    OnReadable(!queue_.empty());
    return got;
  }
  // Under the device's lock, whenever a read would find something (or the device closed) or,
  // with false, would not.
  virtual void OnReadable(bool) {}

 private:
  void Push(base::Result<Bytes> item) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(item));
      OnReadable(true);
    }
    changed_.notify_all();
  }

  const int batch_size_;
  const int mtu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<base::Result<Bytes>> queue_;
  std::vector<Bytes> written_;
  bool closed_ = false;
  std::atomic<int> write_calls_{0};
  std::atomic<int> close_calls_{0};
  base::Error close_error_;
  std::shared_ptr<base::Chan<wireguard::tun::Event>> events_ =
      base::MakeChan<wireguard::tun::Event>(10);
};

class MemoryDeviceWithLUID final : public MemoryDevice, public LUIDProvider {
 public:
  std::uint64_t LUID() const override { return 7; }
};

// The inner device with non-blocking reads, as the native device has them: its wait file is
// readable while packets wait and once it is closed.
class NonBlockingMemoryDevice final : public MemoryDevice,
                                      public wireguard::tun::NonBlockingReader {
 public:
  NonBlockingMemoryDevice() : waiter_(std::move(ReadWaiter::New()).value()) {}

  BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::size_t offset) override {
    ++try_reads;
    return Take(bufs, sizes, offset, false);
  }
  base::Error WaitForRead() override {
    const int files[] = {waiter_->File()};
    return WaitReadable(files);
  }
  std::vector<int> WaitFiles() override { return {waiter_->File()}; }

  std::atomic<int> try_reads{0};

 private:
  void OnReadable(bool readable) override { readable ? waiter_->Set() : waiter_->Clear(); }

  const std::unique_ptr<ReadWaiter> waiter_;
};

// Whether the file is readable now.
inline bool Readable(int fd) {
  pollfd file{fd, POLLIN, 0};
  return ::poll(&file, 1, 0) == 1;
}

using Script = std::function<Disposition(PacketContext&)>;

inline Script Always(Disposition disposition) {
  return [disposition](PacketContext&) { return disposition; };
}

// Logs "name:<direction>" for every packet and answers what its script says.
class ScriptedProcessor : public Processor {
 public:
  ScriptedProcessor(std::string name, CallLog& log, Script script = Always(DispositionContinue))
      : name_(std::move(name)), log_(log), script_(std::move(script)) {}

  Disposition ProcessTunnelPacket(PacketContext& context) override {
    log_.Add(name_ + ":" + std::string(context.Direction()));
    return script_(context);
  }

 protected:
  const std::string name_;
  CallLog& log_;
  const Script script_;
};

// Logs "name:process" or "name:abort" and fails the test unless exactly one of them ran.
class RecordingContinuation final : public InboundPacketContinuation {
 public:
  RecordingContinuation(std::string name, CallLog& log, Disposition disposition)
      : name_(std::move(name)), log_(log), disposition_(disposition) {}
  ~RecordingContinuation() override { EXPECT_EQ(calls_, 1) << name_; }

  void AbortInboundTunnelPacket() override {
    ++calls_;
    log_.Add(name_ + ":abort");
  }
  Disposition ProcessInboundTunnelPacket(PacketContext&) override {
    ++calls_;
    log_.Add(name_ + ":process");
    return disposition_;
  }

 private:
  const std::string name_;
  CallLog& log_;
  const Disposition disposition_;
  int calls_ = 0;
};

// A processor with an inbound normaliser face: logs "name:normalize" and answers with a
// continuation (whose ProcessInboundTunnelPacket answers continuation_disposition) or none.
class NormalizingProcessor final : public ScriptedProcessor, public InboundPacketNormalizer {
 public:
  struct Answer {
    bool with_continuation = true;
    Disposition disposition = DispositionContinue;
    Disposition continuation_disposition = DispositionContinue;
  };

  NormalizingProcessor(std::string name, CallLog& log, Answer answer)
      : ScriptedProcessor(std::move(name), log), answer_(answer) {}

  NormalizeResult NormalizeInboundTunnelPacket(PacketContext&) override {
    log_.Add(name_ + ":normalize");
    NormalizeResult result;
    result.disposition = answer_.disposition;
    if (answer_.with_continuation) {
      result.continuation = std::make_unique<RecordingContinuation>(
          name_ + "/continuation", log_, answer_.continuation_disposition);
    }
    return result;
  }

 private:
  const Answer answer_;
};

// Stands in for the in-tunnel stack: logs "name:<direction>", answers what its verdict says and
// counts detaches.
class FakeEndpoint final : public LocalEndpointBase {
 public:
  using Verdict = std::function<Disposition(std::span<const std::uint8_t> packet)>;

  FakeEndpoint(std::string name, CallLog& log, Disposition disposition = DispositionContinue)
      : FakeEndpoint(std::move(name), log, [disposition](auto) { return disposition; }) {}
  FakeEndpoint(std::string name, CallLog& log, Verdict verdict)
      : name_(std::move(name)), log_(log), verdict_(std::move(verdict)) {}

  Disposition ProcessLocalTunnelPacket(Direction direction, std::span<const std::uint8_t> packet,
                                       base::Time) override {
    log_.Add(name_ + ":" + std::string(direction));
    return verdict_(packet);
  }
  void DetachLocalPacketInjector() override {
    ++detach_calls;
    LocalEndpointBase::DetachLocalPacketInjector();
  }

  std::atomic<int> detach_calls{0};

 private:
  const std::string name_;
  CallLog& log_;
  const Verdict verdict_;
};

// Buffers of equal size and the span list that Read and Write take.
struct Batch {
  Batch(std::size_t count, std::size_t size) : storage(count, Bytes(size)), sizes(count) {
    for (Bytes& b : storage) bufs.emplace_back(b);
  }
  // Packet i at offset, as Read left it.
  Bytes Packet(std::size_t i, std::size_t offset) const {
    return Bytes(storage[i].begin() + static_cast<long>(offset),
                 storage[i].begin() + static_cast<long>(offset + sizes[i]));
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
};

// A write batch of the given packets behind offset bytes of headroom.
struct WriteBatch {
  WriteBatch(const std::vector<Bytes>& packets, std::size_t offset) {
    for (const Bytes& packet : packets) {
      Bytes buffer(offset, 0);
      buffer.insert(buffer.end(), packet.begin(), packet.end());
      storage.push_back(std::move(buffer));
    }
    for (Bytes& b : storage) bufs.emplace_back(b);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> bufs;
};

}  // namespace cv::plattun::testing
