// UDP over lwIP PCBs: a bound socket (ReadFrom/WriteTo) and a connected one (Read/Write), both
// with a bounded queue of received datagrams.
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/platform/platstack/link_endpoint.h"
#include "pkg/platform/platstack/lwip_core.h"
#include "pkg/platform/platstack/sockets.h"

namespace cv::platstack {
namespace {

// Received datagrams kept until read; later ones are dropped, as a full socket buffer does.
constexpr std::size_t kReceiveQueueLimit = 512;
// The largest UDP payload of an IPv4 packet.
constexpr std::size_t kMaxDatagram = 65507;

class UdpSocketState final : public PcbSocket, public std::enable_shared_from_this<UdpSocketState> {
 public:
  udp_pcb* pcb GUARDED_BY(kLwipCore) = nullptr;
  CoreState* core GUARDED_BY(kLwipCore) = nullptr;

  SocketSignal signal;
  std::deque<OwnedDatagram> queue GUARDED_BY(signal.mu);
  bool closed GUARDED_BY(signal.mu) = false;

  base::AddrPort local;   // constant once bound
  base::AddrPort remote;  // connected sockets only

  void AttachLocked(udp_pcb* new_pcb, CoreState& stack_core) REQUIRES(kLwipCore) {
    pcb = new_pcb;
    core = &stack_core;
    core->Register(shared_from_this());
    udp_recv(pcb, &UdpSocketState::OnRecv, this);
  }

  void ReleaseLocked() REQUIRES(kLwipCore) {
    if (pcb != nullptr) {
      udp_recv(pcb, nullptr, nullptr);
      udp_remove(pcb);
      pcb = nullptr;
    }
    if (core != nullptr) {
      CoreState* owner = std::exchange(core, nullptr);
      owner->Forget(this);
    }
  }

  // True when this call closed the socket.
  bool Close() {
    {
      CoreLock lock;
      ReleaseLocked();
    }
    bool was_open = false;
    {
      base::MutexLock lock(signal.mu);
      was_open = !closed;
      closed = true;
      queue.clear();
    }
    signal.Notify();
    return was_open;
  }

  void DetachLocked() override REQUIRES(kLwipCore) {
    core = nullptr;
    ReleaseLocked();
    {
      base::MutexLock lock(signal.mu);
      closed = true;
    }
    signal.Notify();
  }

  base::Result<Datagram> Receive(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 const std::shared_ptr<UdpSocketState>& self) {
    base::DoneRegistration wake = WakeWhenDone(ctx, self);
    base::MutexLock lock(signal.mu);
    std::optional<base::Result<Datagram>> got;
    signal.cv.Wait(lock,
                   [&]() REQUIRES(signal.mu) { return (got = TakeLocked(ctx, buf)).has_value(); });
    PassOnWakeUp(lock);
    return std::move(*got);
  }

  base::Error ReceiveBatch(const base::Context& ctx, std::vector<OwnedDatagram>& out,
                           std::size_t max, const std::shared_ptr<UdpSocketState>& self) {
    base::DoneRegistration wake = WakeWhenDone(ctx, self);
    base::MutexLock lock(signal.mu);
    signal.cv.Wait(lock,
                   [&]() REQUIRES(signal.mu) { return closed || !queue.empty() || ctx.Done(); });
    if (closed) return ErrClosed;
    if (queue.empty()) return ctx.Err();
    for (std::size_t n = 0; n < std::max<std::size_t>(max, 1) && !queue.empty(); ++n) {
      out.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    PassOnWakeUp(lock);
    return {};
  }

  // Only a datagram arriving at an empty queue wakes a reader: one that leaves some behind
  // wakes the next. Unlocks signal.mu (through lock, which the analysis does not follow).
  void PassOnWakeUp(base::MutexLock<base::Mutex>& lock) NO_THREAD_SAFETY_ANALYSIS {
    const bool more = !closed && !queue.empty();
    lock.Unlock();
    if (more) signal.cv.NotifyOne();
  }

  // The next datagram, the socket's end or the context's; nullopt while there is none.
  std::optional<base::Result<Datagram>> TakeLocked(const base::Context& ctx,
                                                   std::span<std::uint8_t> buf)
      REQUIRES(signal.mu) {
    if (closed) return base::Result<Datagram>(ErrClosed);
    if (queue.empty()) {
      if (ctx.Done()) return base::Result<Datagram>(ctx.Err());
      return std::nullopt;
    }
    OwnedDatagram datagram = std::move(queue.front());
    queue.pop_front();
    const std::size_t size = std::min(buf.size(), datagram.bytes.size());
    std::copy_n(datagram.bytes.begin(), size, buf.begin());
    return Datagram{size, datagram.from};
  }

  // Sends to `to`, or to the connected remote when to is none. The device takes the packet once
  // the core lock is let go.
  base::Result<std::size_t> Send(const base::Context& ctx, std::span<const std::uint8_t> data,
                                 const base::AddrPort* to) {
    if (ctx.Done()) return ctx.Err();
    OutputBatch batch;
    base::Error err;
    {
      CoreLock lock;
      err = SendLocked(data, to);
    }
    if (!err && batch.Flush()) err = LwipError(ERR_CLSD);
    if (err) return err;
    return data.size();
  }

  // Every datagram under one core lock; the device takes them in one batch after it.
  base::Error SendBatch(const base::Context& ctx, std::span<const OutgoingDatagram> datagrams) {
    if (ctx.Done()) return ctx.Err();
    base::Error first;
    OutputBatch batch;
    {
      CoreLock lock;
      for (const OutgoingDatagram& d : datagrams) {
        if (base::Error err = SendLocked(d.data, &d.to); err && !first) first = err;
      }
    }
    if (batch.Flush() && !first) first = LwipError(ERR_CLSD);
    return first;
  }

 private:
  base::Error SendLocked(std::span<const std::uint8_t> data, const base::AddrPort* to)
      REQUIRES(kLwipCore) {
    if (data.size() > kMaxDatagram) return base::Error::New("message too long");
    if (pcb == nullptr) return ErrClosed;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
    if (p == nullptr) return LwipError(ERR_MEM);
    pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
    const ip_addr_t destination = to != nullptr ? ToLwipAddr(to->Addr()) : pcb->remote_ip;
    const u16_t port = to != nullptr ? to->Port() : pcb->remote_port;
    err_t err = ERR_OK;
    if (local.Addr().IsUnspecified()) {
      err = udp_sendto(pcb, p, &destination, port);
    } else {
      // lwIP sends a bound socket's datagrams only through the netif of its address.
      auto nif = core->netifs.find(local.Addr());
      err = ERR_RTE;
      if (nif != core->netifs.end()) {
        err = udp_sendto_if_src(pcb, p, &destination, port, nif->second.get(), &pcb->local_ip);
      }
    }
    pbuf_free(p);
    if (err != ERR_OK) return LwipError(err);
    return {};
  }

  static void OnRecv(void* arg, udp_pcb* /*pcb*/, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<UdpSocketState*>(arg);
    bool queued = false;
    bool first = false;
    {
      base::MutexLock lock(self->signal.mu);
      if (!self->closed && self->queue.size() < kReceiveQueueLimit) {
        first = self->queue.empty();
        OwnedDatagram datagram{std::vector<std::uint8_t>(p->tot_len),
                               base::AddrPort(FromLwipAddr(*addr), port)};
        pbuf_copy_partial(p, datagram.bytes.data(), p->tot_len, 0);
        self->queue.push_back(std::move(datagram));
        queued = true;
      }
    }
    pbuf_free(p);
    if (queued && first) self->signal.NotifyOne();  // readers pass it on while more are queued
  }
};

class UdpPacketConn final : public PacketConn {
 public:
  UdpPacketConn(std::shared_ptr<UdpSocketState> state, ListenerCloseHook close_hook)
      : state_(std::move(state)), close_hook_(std::move(close_hook)) {}
  ~UdpPacketConn() override { Close().IgnoreError(); }

  base::Result<Datagram> ReadFrom(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    return state_->Receive(ctx, buf, state_);
  }
  base::Result<std::size_t> WriteTo(const base::Context& ctx, std::span<const std::uint8_t> data,
                                    const base::AddrPort& to) override {
    return state_->Send(ctx, data, &to);
  }
  base::Error ReadBatchFrom(const base::Context& ctx, std::vector<OwnedDatagram>& out,
                            std::size_t max) override {
    return state_->ReceiveBatch(ctx, out, max, state_);
  }
  base::Error WriteBatchTo(const base::Context& ctx,
                           std::span<const OutgoingDatagram> datagrams) override {
    return state_->SendBatch(ctx, datagrams);
  }
  base::Error Close() override {
    if (close_hook_) close_hook_(state_->local);
    return state_->Close() ? base::Error() : ErrClosed;
  }
  base::AddrPort LocalAddr() const override { return state_->local; }

 private:
  const std::shared_ptr<UdpSocketState> state_;
  const ListenerCloseHook close_hook_;
};

class UdpConn final : public HookedConn {
 public:
  explicit UdpConn(std::shared_ptr<UdpSocketState> state) : state_(std::move(state)) {}
  ~UdpConn() override { Close().IgnoreError(); }

  void SetCloseHook(CloseHook hook) override { close_hook_ = std::move(hook); }

  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    base::Result<Datagram> got = state_->Receive(ctx, buf, state_);
    if (!got.ok()) return got.error();
    return got.value().size;
  }
  base::Result<std::size_t> Write(const base::Context& ctx,
                                  std::span<const std::uint8_t> data) override {
    return state_->Send(ctx, data, nullptr);
  }
  void AsyncRead(const base::Context& ctx, std::span<std::uint8_t> buf,
                 AsyncHandler<std::size_t> handler) override {
    AsyncOp<std::size_t>::Start(
        state_, ctx,
        [state = state_, ctx, buf]() -> std::optional<base::Result<std::size_t>> {
          base::MutexLock lock(state->signal.mu);
          std::optional<base::Result<Datagram>> got = state->TakeLocked(ctx, buf);
          if (!got) return std::nullopt;
          if (!got->ok()) return base::Result<std::size_t>(got->error());
          return got->value().size;
        },
        std::move(handler));
  }
  // Sending never waits.
  void AsyncWrite(const base::Context& ctx, std::span<const std::uint8_t> data,
                  AsyncHandler<std::size_t> handler) override {
    PostResult(std::move(handler), state_->Send(ctx, data, nullptr));
  }
  base::Error Close() override {
    std::call_once(close_once_, [this] {
      state_->Close();
      if (close_hook_) close_hook_();
    });
    return {};
  }
  base::AddrPort LocalAddr() const override { return state_->local; }
  base::AddrPort RemoteAddr() const override { return state_->remote; }

 private:
  const std::shared_ptr<UdpSocketState> state_;
  CloseHook close_hook_;
  std::once_flag close_once_;
};

}  // namespace

base::Result<std::unique_ptr<PacketConn>> ListenUdp(CoreState& core, const base::AddrPort& local,
                                                    ListenerCloseHook close_hook) {
  auto state = std::make_shared<UdpSocketState>();
  {
    CoreLock lock;
    if (core.closed) return ErrClosed;
    udp_pcb* pcb = udp_new_ip_type(LwipTypeOf(local.Addr()));
    if (pcb == nullptr) return LwipError(ERR_MEM);
    const ip_addr_t addr = ToLwipAddr(local.Addr());
    const err_t bound =
        local.Port() != 0
            ? udp_bind(pcb, &addr, local.Port())
            : core.BindEphemeral([&](std::uint16_t port) { return udp_bind(pcb, &addr, port); });
    if (bound != ERR_OK) {
      udp_remove(pcb);
      return LwipError(bound);
    }
    state->local = base::AddrPort(local.Addr(), pcb->local_port);
    state->AttachLocked(pcb, core);
  }
  return std::unique_ptr<PacketConn>(
      std::make_unique<UdpPacketConn>(std::move(state), std::move(close_hook)));
}

base::Result<std::unique_ptr<HookedConn>> DialUdp(CoreState& core, const base::Addr& local,
                                                  const base::AddrPort& remote) {
  auto state = std::make_shared<UdpSocketState>();
  {
    CoreLock lock;
    if (core.closed) return ErrClosed;
    udp_pcb* pcb = udp_new_ip_type(LwipTypeOf(remote.Addr()));
    if (pcb == nullptr) return LwipError(ERR_MEM);
    const ip_addr_t local_addr = ToLwipAddr(local);
    err_t err =
        core.BindEphemeral([&](std::uint16_t port) { return udp_bind(pcb, &local_addr, port); });
    if (err == ERR_OK) {
      const ip_addr_t remote_addr = ToLwipAddr(remote.Addr());
      err = udp_connect(pcb, &remote_addr, remote.Port());
    }
    if (err != ERR_OK) {
      udp_remove(pcb);
      return LwipError(err);
    }
    state->local = base::AddrPort(local, pcb->local_port);
    state->remote = remote;
    state->AttachLocked(pcb, core);
  }
  return std::unique_ptr<HookedConn>(std::make_unique<UdpConn>(std::move(state)));
}

}  // namespace cv::platstack
