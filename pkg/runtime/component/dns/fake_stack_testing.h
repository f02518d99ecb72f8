// An in-memory tunnel stack for the listener tests: datagram sockets and stream listeners whose
// far side the test drives. Asynchronous operations complete on the process executor, as the
// stack's own do. Everything is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/io_errors.h"
#include "base/netip.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/runtime/component/dns/transport.h"

namespace cv::component::dns::testing {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kTestWait = std::chrono::seconds(30);

// Waits until pred holds (it is re-checked whenever cv is notified); false after kTestWait.
template <class Pred>
bool AwaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, kTestWait, pred);
}

class FakePacketConn final : public platstack::PacketConn {
 public:
  explicit FakePacketConn(base::AddrPort local) : local_(local) {}

  base::Result<platstack::Datagram> ReadFrom(const base::Context& ctx,
                                             std::span<std::uint8_t> buf) override {
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !in_.empty(); });
    if (closed_) return base::ErrNetClosed;
    if (ctx.Done()) return ctx.Err();
    auto [from, bytes] = std::move(in_.front());
    in_.pop_front();
    const std::size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    return platstack::Datagram{n, from};
  }
  base::Result<std::size_t> WriteTo(const base::Context&, std::span<const std::uint8_t> data,
                                    const base::AddrPort& to) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    out_.push_back({to, Bytes(data.begin(), data.end())});
    cv_.notify_all();
    return data.size();
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::AddrPort LocalAddr() const override { return local_; }

  // The test's side.
  void Deliver(const base::AddrPort& from, Bytes bytes) {
    std::lock_guard lock(mu_);
    in_.push_back({from, std::move(bytes)});
    cv_.notify_all();
  }
  // Waits for n datagrams sent in all; the ones sent so far.
  std::vector<std::pair<base::AddrPort, Bytes>> AwaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    AwaitLocked(lock, cv_, [&] { return out_.size() >= n; });
    return out_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const base::AddrPort local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<base::AddrPort, Bytes>> in_;
  std::vector<std::pair<base::AddrPort, Bytes>> out_;
  bool closed_ = false;
};

// Both directions of one stream connection.
class Pipe {
 public:
  Pipe(base::AddrPort local, base::AddrPort remote) : local_(local), remote_(remote) {}

  const base::AddrPort local_;
  const base::AddrPort remote_;

  // The test's side.
  void Send(const Bytes& bytes) {
    std::lock_guard lock(mu_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
    CompleteLocked();
  }
  // Waits for n bytes the server wrote in all; what it wrote so far.
  Bytes AwaitWritten(std::size_t n) {
    std::unique_lock lock(mu_);
    AwaitLocked(lock, cv_, [&] { return out_.size() >= n; });
    return out_;
  }
  bool AwaitClosed() {
    std::unique_lock lock(mu_);
    return AwaitLocked(lock, cv_, [&] { return closed_; });
  }
  // The deadline the last read was given, as time left when it was asked.
  std::optional<base::Clock::duration> LastReadBudget() {
    std::lock_guard lock(mu_);
    return last_budget_;
  }
  // Waits until the server has a read pending.
  bool AwaitReading() {
    std::unique_lock lock(mu_);
    return AwaitLocked(lock, cv_, [&] { return pending_ != nullptr || closed_; });
  }

  // The server's side.
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) {
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !in_.empty(); });
    return TakeLocked(ctx, buf);
  }
  // Nothing of the arguments is touched once the completion is posted: the caller may be gone
  // by then (its awaitable holds them).
  void AsyncRead(const base::Context& ctx_in, std::span<std::uint8_t> buf,
                 platstack::AsyncHandler<std::size_t> handler) {
    const base::Context ctx = ctx_in;
    // Before the read is pending; an ended context runs the callback at once, outside the lock.
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      CompleteLocked();
    });
    std::lock_guard lock(mu_);
    wakes_.push_back(std::move(wake));
    if (const auto deadline = ctx.Deadline()) last_budget_ = *deadline - base::Clock::now();
    pending_ = std::make_unique<PendingRead>(PendingRead{ctx, buf, std::move(handler)});
    cv_.notify_all();
    CompleteLocked();
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    out_.insert(out_.end(), data.begin(), data.end());
    cv_.notify_all();
    return data.size();
  }
  base::Error Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    CompleteLocked();
    return {};
  }

 private:
  struct PendingRead {
    base::Context ctx;
    std::span<std::uint8_t> buf;
    platstack::AsyncHandler<std::size_t> handler;
  };

  base::Result<std::size_t> TakeLocked(const base::Context& ctx, std::span<std::uint8_t> buf) {
    if (closed_) return base::ErrNetClosed;
    if (in_.empty() && ctx.Done()) return ctx.Err();
    const std::size_t n = std::min(in_.size(), buf.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  // Completes the pending read when it can, on the executor.
  void CompleteLocked() {
    if (!pending_ || (!closed_ && in_.empty() && !pending_->ctx.Done())) return;
    base::Result<std::size_t> result = TakeLocked(pending_->ctx, pending_->buf);
    auto handler = std::move(pending_->handler);
    pending_.reset();
    base::Executor::Get().Post(
        [handler = std::move(handler), result = std::move(result)]() mutable {
          handler(std::move(result));
        });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> in_;
  Bytes out_;
  bool closed_ = false;
  std::unique_ptr<PendingRead> pending_;
  std::optional<base::Clock::duration> last_budget_;
  std::vector<base::DoneRegistration> wakes_;  // kept: a callback may be running
};

class FakeConn final : public platstack::Conn {
 public:
  explicit FakeConn(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    return pipe_->Read(ctx, buf);
  }
  base::Result<std::size_t> Write(const base::Context&,
                                  std::span<const std::uint8_t> data) override {
    return pipe_->Write(data);
  }
  void AsyncRead(const base::Context& ctx, std::span<std::uint8_t> buf,
                 platstack::AsyncHandler<std::size_t> handler) override {
    pipe_->AsyncRead(ctx, buf, std::move(handler));
  }
  void AsyncWrite(const base::Context&, std::span<const std::uint8_t> data,
                  platstack::AsyncHandler<std::size_t> handler) override {
    base::Result<std::size_t> n = pipe_->Write(data);
    base::Executor::Get().Post(
        [handler = std::move(handler), n = std::move(n)]() mutable { handler(std::move(n)); });
  }
  base::Error Close() override { return pipe_->Close(); }
  base::AddrPort LocalAddr() const override { return pipe_->local_; }
  base::AddrPort RemoteAddr() const override { return pipe_->remote_; }

 private:
  const std::shared_ptr<Pipe> pipe_;
};

class FakeListener final : public platstack::Listener {
 public:
  explicit FakeListener(base::AddrPort addr) : addr_(addr) {}

  base::Result<std::unique_ptr<platstack::Conn>> Accept(const base::Context&) override {
    return base::Error::New("the fake only accepts asynchronously");
  }
  void AsyncAccept(const base::Context& ctx_in,
                   platstack::AsyncHandler<std::unique_ptr<platstack::Conn>> handler) override {
    const base::Context ctx = ctx_in;
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      CompleteLocked();
    });
    std::lock_guard lock(mu_);
    wakes_.push_back(std::move(wake));
    pending_ = std::move(handler);
    pending_ctx_ = ctx;
    CompleteLocked();
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    closed_ = true;
    CompleteLocked();
    return {};
  }
  base::AddrPort Addr() const override { return addr_; }

  // The test's side: a new connection from remote.
  std::shared_ptr<Pipe> Connect(const base::AddrPort& remote) {
    auto pipe = std::make_shared<Pipe>(addr_, remote);
    std::lock_guard lock(mu_);
    waiting_.push_back(pipe);
    CompleteLocked();
    return pipe;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void CompleteLocked() {
    if (!pending_) return;
    base::Result<std::unique_ptr<platstack::Conn>> result = base::ErrNetClosed;
    if (!closed_) {
      if (waiting_.empty()) {
        if (!pending_ctx_.Done()) return;
        result = pending_ctx_.Err();
      } else {
        result = std::unique_ptr<platstack::Conn>(std::make_unique<FakeConn>(waiting_.front()));
        waiting_.pop_front();
      }
    }
    auto handler = std::move(pending_);
    pending_ = nullptr;
    auto shared = std::make_shared<decltype(result)>(std::move(result));
    base::Executor::Get().Post(
        [handler = std::move(handler), shared] { handler(std::move(*shared)); });
  }

  const base::AddrPort addr_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Pipe>> waiting_;
  platstack::AsyncHandler<std::unique_ptr<platstack::Conn>> pending_;
  base::Context pending_ctx_;
  std::vector<base::DoneRegistration> wakes_;  // kept: a callback may be running
};

// Opens fakes and keeps them by address; a failing stack refuses every listen.
class FakeStack final : public TunnelStack {
 public:
  explicit FakeStack(bool failing = false) : failing_(failing) {}

  base::Result<std::unique_ptr<platstack::PacketConn>> ListenUDP(
      const base::Context&, const base::AddrPort& local,
      const std::vector<platstack::Direction>&) override {
    if (failing_) return base::Error::New("listen refused");
    auto conn = std::make_unique<Shared<FakePacketConn>>(std::make_shared<FakePacketConn>(local));
    std::lock_guard lock(mu_);
    udp_[local] = conn->inner;
    return std::unique_ptr<platstack::PacketConn>(std::move(conn));
  }
  base::Result<std::unique_ptr<platstack::Listener>> ListenTCP(
      const base::Context&, const base::AddrPort& local,
      const std::vector<platstack::Direction>&) override {
    if (failing_) return base::Error::New("listen refused");
    auto listener = std::make_unique<SharedListener>(std::make_shared<FakeListener>(local));
    std::lock_guard lock(mu_);
    tcp_[local] = listener->inner;
    return std::unique_ptr<platstack::Listener>(std::move(listener));
  }
  const void* Identity() const override { return this; }

  std::shared_ptr<FakePacketConn> UDP(const base::AddrPort& at) {
    std::lock_guard lock(mu_);
    return udp_.count(at) ? udp_[at] : nullptr;
  }
  std::shared_ptr<FakeListener> TCP(const base::AddrPort& at) {
    std::lock_guard lock(mu_);
    return tcp_.count(at) ? tcp_[at] : nullptr;
  }
  // The stack goes away: its sockets fail.
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& [at, c] : udp_) (void)c->Close();
    for (auto& [at, l] : tcp_) (void)l->Close();
  }

 private:
  // The socket handed out, over one the test keeps.
  template <class T>
  struct Shared final : platstack::PacketConn {
    explicit Shared(std::shared_ptr<T> c) : inner(std::move(c)) {}
    base::Result<platstack::Datagram> ReadFrom(const base::Context& ctx,
                                               std::span<std::uint8_t> buf) override {
      return inner->ReadFrom(ctx, buf);
    }
    base::Result<std::size_t> WriteTo(const base::Context& ctx, std::span<const std::uint8_t> d,
                                      const base::AddrPort& to) override {
      return inner->WriteTo(ctx, d, to);
    }
    base::Error Close() override { return inner->Close(); }
    base::AddrPort LocalAddr() const override { return inner->LocalAddr(); }
    std::shared_ptr<T> inner;
  };
  struct SharedListener final : platstack::Listener {
    explicit SharedListener(std::shared_ptr<FakeListener> l) : inner(std::move(l)) {}
    base::Result<std::unique_ptr<platstack::Conn>> Accept(const base::Context& ctx) override {
      return inner->Accept(ctx);
    }
    void AsyncAccept(const base::Context& ctx,
                     platstack::AsyncHandler<std::unique_ptr<platstack::Conn>> h) override {
      inner->AsyncAccept(ctx, std::move(h));
    }
    base::Error Close() override { return inner->Close(); }
    base::AddrPort Addr() const override { return inner->Addr(); }
    std::shared_ptr<FakeListener> inner;
  };

  const bool failing_;
  std::mutex mu_;
  std::map<base::AddrPort, std::shared_ptr<FakePacketConn>> udp_;
  std::map<base::AddrPort, std::shared_ptr<FakeListener>> tcp_;
};

}  // namespace cv::component::dns::testing
