// The wait loop: a device whose TUN device and bind offer wait files serves both from its TUN
// reader. The fakes here deliver only through those files: their waiting calls (WaitForRead,
// the blocking receive) return only when they close, so traffic flows only when the loop
// serves them.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/unique_fd.h"
#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::EnginePair;
using testing_util::IPv4Packet;
using testing_util::Packet;
using testing_util::WaitFor;

// Readable while something is queued; a reader drains it first and raises it again for what it
// left, so no arrival is missed.
class Readiness {
 public:
  int file() const { return fd_.get(); }
  void Raise() { ::eventfd_write(fd_.get(), 1); }
  void Drain() {
    eventfd_t count = 0;
    ::eventfd_read(fd_.get(), &count);
  }

 private:
  base::UniqueFd fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// A TUN device read only without waiting, its packets announced by a wait file.
class WaitFileTun final : public testing_util::FakeTun, public tun::NonBlockingReader {
 public:
  void Push(Packet packet) { Push(std::vector<Packet>{std::move(packet)}); }
  // Several packets with one sign on the wait file.
  void Push(std::vector<Packet> packets) {
    {
      std::lock_guard lock(mu_);
      for (Packet& packet : packets) queued_.push_back(std::move(packet));
    }
    ready_.Raise();
  }
  // From now on a read hands out one packet and holds the rest back without a sign on the wait
  // file, as the native device holds segments that did not fit into a batch.
  void HoldBeyondOne() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  tun::BatchResult TryRead(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    ready_.Drain();
    std::lock_guard lock(mu_);
    if (closed_) {
      ready_.Raise();  // a closed device stays readable
      return {0, tun::ErrClosed};
    }
    std::size_t n = 0;
    const std::size_t room = hold_ ? 1 : std::min(bufs.size(), sizes.size());
    for (; n < room && !queued_.empty(); ++n) {
      std::copy(queued_.front().begin(), queued_.front().end(),
                bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[n] = queued_.front().size();
      queued_.pop_front();
    }
    if (!queued_.empty() && !hold_) ready_.Raise();
    return {n, {}};
  }
  bool PacketsHeld() override {
    std::lock_guard lock(mu_);
    return hold_ && !queued_.empty();
  }
  base::Error WaitForRead() override {
    closing_.Recv();
    return tun::ErrClosed;
  }
  std::vector<int> WaitFiles() override { return {ready_.file()}; }
  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.Raise();
    closing_.Close();
    return FakeTun::Close();
  }

 private:
  std::mutex mu_;
  std::deque<Packet> queued_;
  bool closed_ = false;
  bool hold_ = false;
  Readiness ready_;
  base::Chan<bool> closing_{1};
};

// One receive function of the memory bind behind a wait file: a pump thread takes what the
// memory bind lends and queues it for try_receive. The blocking receive delivers nothing.
class PumpedReceiver {
 public:
  PumpedReceiver(conn::ReceiveBorrowedFunc inner, int batch_size)
      : pump_([this, inner = std::move(inner), batch_size] { Pump(inner, batch_size); }) {}
  ~PumpedReceiver() {
    pump_.join();
    for (conn::BorrowedPacket* packet : queued_) packet->Release();
  }

  conn::ReceiveBorrowedFunc Func(std::shared_ptr<PumpedReceiver> self) {
    conn::ReceiveBorrowedFunc fn;
    fn.name = "receivePumped";
    fn.receive = [self](std::span<conn::BorrowedPacket*>) -> base::Result<std::size_t> {
      self->ended_.Recv();
      return conn::ErrClosed;
    };
    fn.try_receive = [self](std::span<conn::BorrowedPacket*> slots) {
      return self->TryReceive(slots);
    };
    fn.wait_files = {ready_.file()};
    return fn;
  }
  // The next try_receive fails with a receive error once.
  void FailOnce() {
    std::lock_guard lock(mu_);
    fail_ = true;
    ready_.Raise();
  }

 private:
  void Pump(const conn::ReceiveBorrowedFunc& inner, int batch_size) {
    std::vector<conn::BorrowedPacket*> slots(static_cast<std::size_t>(batch_size));
    for (;;) {
      base::Result<std::size_t> got = inner(slots);
      if (!got.ok()) break;
      std::lock_guard lock(mu_);
      queued_.insert(queued_.end(), slots.begin(), slots.begin() + *got);
      ready_.Raise();
    }
    std::lock_guard lock(mu_);
    pumped_ = true;
    ready_.Raise();
    ended_.Close();
  }
  base::Result<std::size_t> TryReceive(std::span<conn::BorrowedPacket*> slots) {
    ready_.Drain();
    std::lock_guard lock(mu_);
    if (std::exchange(fail_, false)) return base::Error::New("injected receive error");
    if (pumped_ && queued_.empty()) {
      ready_.Raise();  // a closed bind stays readable
      return conn::ErrClosed;
    }
    const std::size_t n = std::min(slots.size(), queued_.size());
    std::copy_n(queued_.begin(), n, slots.begin());
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!queued_.empty()) ready_.Raise();
    return n;
  }

  std::mutex mu_;
  std::deque<conn::BorrowedPacket*> queued_;
  bool pumped_ = false;
  bool fail_ = false;
  Readiness ready_;
  base::Chan<bool> ended_{1};
  std::thread pump_;
};

// The memory bind with every receive function behind a pump.
class PumpedBind final : public conn::Bind {
 public:
  explicit PumpedBind(std::shared_ptr<conn::Bind> inner) : inner_(std::move(inner)) {}

  int BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override {
    base::Error err = inner_->Close();
    std::lock_guard lock(mu_);
    receivers_.clear();  // the pumps end with the inner functions
    return err;
  }
  base::Result<conn::OpenResult> Open(std::uint16_t port) override {
    CV_ASSIGN_OR_RETURN(conn::OpenResult opened, inner_->Open(port));
    std::lock_guard lock(mu_);
    for (conn::ReceiveBorrowedFunc& fn : opened.receive_funcs) {
      auto receiver = std::make_shared<PumpedReceiver>(std::move(fn), inner_->BatchSize());
      fn = receiver->Func(receiver);
      receivers_.push_back(std::move(receiver));
    }
    return opened;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const conn::EndpointPtr& endpoint) override {
    return inner_->Send(bufs, endpoint);
  }
  base::Error SetMark(std::uint32_t mark) override { return inner_->SetMark(mark); }

  void FailOnce() {
    std::lock_guard lock(mu_);
    for (const auto& receiver : receivers_) receiver->FailOnce();
  }

 private:
  std::shared_ptr<conn::Bind> inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<PumpedReceiver>> receivers_;
};

Packet Payload(std::uint8_t seed) { return Packet(48, seed); }

struct WaitLoopPair {
  std::shared_ptr<WaitFileTun> tun = std::make_shared<WaitFileTun>();
  std::shared_ptr<PumpedBind> bind;
  EnginePair pair{[this](std::shared_ptr<conn::Bind> inner) {
                    bind = std::make_shared<PumpedBind>(std::move(inner));
                    return bind;
                  },
                  nullptr, tun};

  // a's host asks, b's host answers: whether the answer reached a's host.
  bool RoundTrip(std::uint8_t seed) {
    tun->Push(IPv4Packet("10.0.0.1", "10.0.0.2", Payload(seed)));
    const std::optional<Packet> request = pair.b.tun->Written();
    if (request != IPv4Packet("10.0.0.1", "10.0.0.2", Payload(seed))) return false;
    const Packet answer = IPv4Packet("10.0.0.2", "10.0.0.1", Payload(seed + 1));
    pair.b.tun->Inject(answer);
    return pair.a.tun->Written() == answer;
  }
};

TEST(WaitLoopTest, OneLoopServesTheTunDeviceAndTheBind) {
  WaitLoopPair lab;
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(lab.RoundTrip(i)) << "round " << int{i};
  // Counters and timers run as on the routines' path.
  EXPECT_GT(lab.pair.a.peer->rx_bytes.load(), 0u);
  EXPECT_NE(lab.pair.a.peer->last_handshake_nano.load(), 0);
}

TEST(WaitLoopTest, PacketsTheTunDeviceHoldsBackAreReadWithoutASignOnItsFiles) {
  WaitLoopPair lab;
  ASSERT_TRUE(lab.RoundTrip(0));
  lab.tun->HoldBeyondOne();
  const Packet first = IPv4Packet("10.0.0.1", "10.0.0.2", Payload(10));
  const Packet held = IPv4Packet("10.0.0.1", "10.0.0.2", Payload(11));
  lab.tun->Push({first, held});
  EXPECT_EQ(lab.pair.b.tun->Written(), first);
  EXPECT_EQ(lab.pair.b.tun->Written(), held);
}

TEST(WaitLoopTest, AReopenedBindIsServedAgainAndClosingLeavesNothing) {
  WaitLoopPair lab;
  ASSERT_TRUE(lab.RoundTrip(0));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(lab.pair.a.device->BindUpdate().ok());
    EXPECT_TRUE(lab.RoundTrip(static_cast<std::uint8_t>(10 + i))) << "after update " << i;
  }
  lab.pair.a.device->Close();
  EXPECT_EQ(lab.pair.a.device->pools()->GetStats().outstanding, 0u);
}

TEST(WaitLoopTest, AReceiveErrorHandsTheFunctionToARoutineOfItsOwn) {
  WaitLoopPair lab;
  ASSERT_TRUE(lab.RoundTrip(0));
  lab.bind->FailOnce();
  EXPECT_TRUE(WaitFor([&] {
    return lab.pair.a.HasLine("Failed to receive receivePumped packet: injected receive error");
  }));
  // The routine's blocking receive delivers nothing here, yet the device still sends and closes.
  lab.tun->Push(IPv4Packet("10.0.0.1", "10.0.0.2", Payload(5)));
  EXPECT_EQ(lab.pair.b.tun->Written(), IPv4Packet("10.0.0.1", "10.0.0.2", Payload(5)));
  lab.pair.a.device->Close();
  EXPECT_TRUE(lab.pair.a.HasLine("Routine: receive incoming receivePumped - stopped"));
}

}  // namespace
}  // namespace cv::wireguard::device
