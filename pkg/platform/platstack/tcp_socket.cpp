// TCP over lwIP PCBs: connections with a receive buffer that reopens lwIP's window as the
// caller reads, writes that wait for room in lwIP's send buffer, and listeners with a bounded
// backlog of accepted connections.
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/platform/platstack/lwip_core.h"
#include "pkg/platform/platstack/sockets.h"

namespace cv::platstack {
namespace {

// lwIP counts reopened window in 16-bit steps.
constexpr std::size_t kMaxRecvedStep = 0xFFFF;

base::AddrPort AddrPortOf(const ip_addr_t& addr, std::uint16_t port) {
  return base::AddrPort(FromLwipAddr(addr), port);
}

class TcpConnState final : public PcbSocket, public std::enable_shared_from_this<TcpConnState> {
 public:
  tcp_pcb* pcb GUARDED_BY(kLwipCore) = nullptr;
  CoreState* core GUARDED_BY(kLwipCore) = nullptr;

  SocketSignal signal;
  std::vector<std::uint8_t> received GUARDED_BY(signal.mu);
  std::size_t read_offset GUARDED_BY(signal.mu) = 0;
  bool eof GUARDED_BY(signal.mu) = false;
  bool connected GUARDED_BY(signal.mu) = false;
  bool closed GUARDED_BY(signal.mu) = false;
  // The connection died (reset, aborted, timed out).
  base::Error failure GUARDED_BY(signal.mu);
  std::uint64_t sent_events GUARDED_BY(signal.mu) = 0;

  // Set before the connection is handed out, then constant.
  base::AddrPort local;
  base::AddrPort remote;

  FlowKey Flow() const {
    return FlowKey{kTransportTCP, local.Addr(), local.Port(), remote.Addr(), remote.Port()};
  }

  // Binds the callbacks to this state and registers it with the stack.
  void AttachLocked(tcp_pcb* new_pcb, CoreState& stack_core) REQUIRES(kLwipCore) {
    pcb = new_pcb;
    core = &stack_core;
    core->Register(shared_from_this());
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpConnState::OnRecv);
    tcp_sent(pcb, &TcpConnState::OnSent);
    tcp_err(pcb, &TcpConnState::OnErr);
  }

  // Lets go of the PCB: closed gracefully, or aborted. The caller keeps this alive.
  void ReleaseLocked(bool abort) REQUIRES(kLwipCore) {
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      pcb = nullptr;
    }
    if (core != nullptr) {
      CoreState* owner = std::exchange(core, nullptr);
      owner->Forget(this);
    }
  }

  void MarkClosed() {
    {
      base::MutexLock lock(signal.mu);
      closed = true;
    }
    signal.Notify();
  }

  void DetachLocked() override REQUIRES(kLwipCore) {
    core = nullptr;  // the stack forgot us already
    ReleaseLocked(/*abort=*/true);
    MarkClosed();
  }

  // What a read gets now: bytes, the end of the stream, a failure or the context's end; nullopt
  // while it has to wait.
  std::optional<base::Result<std::size_t>> TakeLocked(const base::Context& ctx,
                                                      std::span<std::uint8_t> buf)
      REQUIRES(signal.mu) {
    if (closed) return base::Result<std::size_t>(ErrClosed);
    if (read_offset == received.size()) {
      if (failure) return base::Result<std::size_t>(failure);
      if (eof) return base::Result<std::size_t>(ErrEOF);
      if (ctx.Done()) return base::Result<std::size_t>(ctx.Err());
      return std::nullopt;
    }
    const std::size_t copied = std::min(buf.size(), received.size() - read_offset);
    std::copy_n(received.begin() + static_cast<std::ptrdiff_t>(read_offset), copied, buf.begin());
    read_offset += copied;
    if (read_offset == received.size()) {
      received.clear();
      read_offset = 0;
    } else if (read_offset > received.size() / 2) {
      received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(read_offset));
      read_offset = 0;
    }
    return copied;
  }

  // Gives lwIP back the window of what a read took. Enters the core.
  void ReopenWindow(const base::Result<std::size_t>& read) {
    if (!read.ok()) return;
    CoreLock core;
    if (pcb == nullptr) return;
    for (std::size_t left = read.value(); left > 0;) {
      const std::size_t step = std::min(left, kMaxRecvedStep);
      tcp_recved(pcb, static_cast<u16_t>(step));
      left -= step;
    }
  }

  // Hands lwIP as much of data past written as its send buffer takes. The result once all is
  // written or the write failed; else nullopt, with seen_events the sent events counted before
  // the buffer was found full. Enters the core.
  std::optional<base::Result<std::size_t>> WriteSome(const base::Context& ctx,
                                                     std::span<const std::uint8_t> data,
                                                     std::size_t& written,
                                                     std::uint64_t& seen_events) {
    CoreLock core;
    while (written < data.size()) {
      if (base::Error err = StateErrorLocked()) return base::Result<std::size_t>(err);
      if (ctx.Done()) return base::Result<std::size_t>(ctx.Err());
      const std::size_t room = tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN ? tcp_sndbuf(pcb) : 0;
      if (room == 0) break;
      const auto step = static_cast<u16_t>(std::min(room, data.size() - written));
      const err_t err = tcp_write(pcb, data.data() + written, step, TCP_WRITE_FLAG_COPY);
      if (err == ERR_MEM) break;
      if (err != ERR_OK) return base::Result<std::size_t>(LwipError(err));
      written += step;
      tcp_output(pcb);
    }
    if (written == data.size()) return written;
    tcp_output(pcb);
    base::MutexLock lock(signal.mu);
    seen_events = sent_events;
    return std::nullopt;
  }

  // Why the connection cannot be used, if it cannot.
  base::Error StateErrorLocked() REQUIRES(kLwipCore) {
    base::MutexLock lock(signal.mu);
    if (closed) return ErrClosed;
    if (failure) return failure;
    if (pcb == nullptr) return ErrClosed;
    return {};
  }

 private:
  static err_t OnRecv(void* arg, tcp_pcb* /*pcb*/, pbuf* p, err_t /*err*/) {
    auto* self = static_cast<TcpConnState*>(arg);
    {
      base::MutexLock lock(self->signal.mu);
      if (p == nullptr) {
        self->eof = true;
      } else {
        const std::size_t old_size = self->received.size();
        self->received.resize(old_size + p->tot_len);
        pbuf_copy_partial(p, self->received.data() + old_size, p->tot_len, 0);
      }
    }
    if (p != nullptr) pbuf_free(p);
    self->signal.Notify();
    return ERR_OK;
  }

  static err_t OnSent(void* arg, tcp_pcb* /*pcb*/, u16_t /*len*/) {
    auto* self = static_cast<TcpConnState*>(arg);
    {
      base::MutexLock lock(self->signal.mu);
      ++self->sent_events;
    }
    self->signal.Notify();
    return ERR_OK;
  }

  // lwIP has freed the PCB already.
  static void OnErr(void* arg, err_t err) {
    AssertCoreHeld();
    auto* self = static_cast<TcpConnState*>(arg);
    std::shared_ptr<TcpConnState> keep = self->shared_from_this();
    self->pcb = nullptr;
    {
      base::MutexLock lock(self->signal.mu);
      self->failure = LwipError(err);
    }
    self->ReleaseLocked(/*abort=*/false);
    self->signal.Notify();
  }
};

err_t OnConnected(void* arg, tcp_pcb* /*pcb*/, err_t /*err*/) {
  auto* state = static_cast<TcpConnState*>(arg);
  {
    base::MutexLock lock(state->signal.mu);
    state->connected = true;
  }
  state->signal.Notify();
  return ERR_OK;
}

class TcpConn final : public HookedConn {
 public:
  explicit TcpConn(std::shared_ptr<TcpConnState> state) : state_(std::move(state)) {}
  ~TcpConn() override { Close().IgnoreError(); }

  void SetCloseHook(CloseHook hook) override { close_hook_ = std::move(hook); }

  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    TcpConnState& st = *state_;
    std::optional<base::Result<std::size_t>> result;
    {
      base::DoneRegistration wake = WakeWhenDone(ctx, state_);
      base::MutexLock lock(st.signal.mu);
      st.signal.cv.Wait(lock, [&]() REQUIRES(st.signal.mu) {
        return (result = st.TakeLocked(ctx, buf)).has_value();
      });
    }
    st.ReopenWindow(*result);
    return std::move(*result);
  }

  void AsyncRead(const base::Context& ctx, std::span<std::uint8_t> buf,
                 AsyncHandler<std::size_t> handler) override {
    if (buf.empty()) return PostResult<std::size_t>(std::move(handler), std::size_t{0});
    AsyncOp<std::size_t>::Start(
        state_, ctx,
        [state = state_, ctx, buf]() -> std::optional<base::Result<std::size_t>> {
          std::optional<base::Result<std::size_t>> result;
          {
            base::MutexLock lock(state->signal.mu);
            result = state->TakeLocked(ctx, buf);
          }
          if (result) state->ReopenWindow(*result);
          return result;
        },
        std::move(handler));
  }

  base::Result<std::size_t> Write(const base::Context& ctx,
                                  std::span<const std::uint8_t> data) override {
    TcpConnState& st = *state_;
    base::DoneRegistration wake = WakeWhenDone(ctx, state_);
    std::size_t written = 0;
    for (;;) {
      std::uint64_t seen_events = 0;
      if (std::optional<base::Result<std::size_t>> done =
              st.WriteSome(ctx, data, written, seen_events)) {
        return std::move(*done);
      }
      base::MutexLock lock(st.signal.mu);
      st.signal.cv.Wait(lock, [&]() REQUIRES(st.signal.mu) {
        return st.sent_events != seen_events || st.closed || st.failure || ctx.Done();
      });
    }
  }

  void AsyncWrite(const base::Context& ctx, std::span<const std::uint8_t> data,
                  AsyncHandler<std::size_t> handler) override {
    AsyncOp<std::size_t>::Start(
        state_, ctx,
        [state = state_, ctx, data,
         written = std::make_shared<std::size_t>(0)]() -> std::optional<base::Result<std::size_t>> {
          std::uint64_t seen_events = 0;
          return state->WriteSome(ctx, data, *written, seen_events);
        },
        std::move(handler));
  }

  base::Error Close() override {
    std::call_once(close_once_, [this] {
      {
        CoreLock core;
        state_->ReleaseLocked(/*abort=*/false);
      }
      state_->MarkClosed();
      if (close_hook_) close_hook_();
    });
    return {};
  }

  base::AddrPort LocalAddr() const override { return state_->local; }
  base::AddrPort RemoteAddr() const override { return state_->remote; }

 private:
  const std::shared_ptr<TcpConnState> state_;
  CloseHook close_hook_;
  std::once_flag close_once_;
};

class TcpListenerState final : public PcbSocket,
                               public std::enable_shared_from_this<TcpListenerState> {
 public:
  tcp_pcb* pcb GUARDED_BY(kLwipCore) = nullptr;
  CoreState* core GUARDED_BY(kLwipCore) = nullptr;

  SocketSignal signal;
  std::deque<std::shared_ptr<TcpConnState>> backlog GUARDED_BY(signal.mu);
  bool closed GUARDED_BY(signal.mu) = false;

  base::AddrPort addr;  // constant once listening

  void AttachLocked(tcp_pcb* listen_pcb, CoreState& stack_core) REQUIRES(kLwipCore) {
    pcb = listen_pcb;
    core = &stack_core;
    core->Register(shared_from_this());
    tcp_arg(pcb, this);
    tcp_accept(pcb, &TcpListenerState::OnAccept);
  }

  // Stops listening and resets the connections nobody accepted; the stack lets go of their
  // flows once their resets are out.
  void ReleaseLocked() REQUIRES(kLwipCore) {
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_accept(pcb, nullptr);
      tcp_close(pcb);  // never fails for a listening PCB
      pcb = nullptr;
    }
    CoreState* owner = std::exchange(core, nullptr);  // none once the stack is closing
    if (owner != nullptr) owner->Forget(this);
    std::deque<std::shared_ptr<TcpConnState>> pending;
    {
      base::MutexLock lock(signal.mu);
      closed = true;
      pending.swap(backlog);
    }
    for (const auto& conn : pending) {
      conn->ReleaseLocked(/*abort=*/true);
      conn->MarkClosed();
      if (owner != nullptr && owner->on_abandoned) owner->on_abandoned(conn->Flow());
    }
    signal.Notify();
  }

  void DetachLocked() override REQUIRES(kLwipCore) {
    core = nullptr;
    ReleaseLocked();
  }

 private:
  static err_t OnAccept(void* arg, tcp_pcb* new_pcb, err_t err) {
    AssertCoreHeld();
    auto* self = static_cast<TcpListenerState*>(arg);
    if (err != ERR_OK || new_pcb == nullptr) return ERR_VAL;
    if (self->core == nullptr) {
      tcp_abort(new_pcb);
      return ERR_ABRT;
    }
    auto conn = std::make_shared<TcpConnState>();
    conn->local = AddrPortOf(new_pcb->local_ip, new_pcb->local_port);
    conn->remote = AddrPortOf(new_pcb->remote_ip, new_pcb->remote_port);
    {
      base::MutexLock lock(conn->signal.mu);  // not shared yet
      conn->connected = true;
    }
    bool queued = false;
    {
      base::MutexLock lock(self->signal.mu);
      if (!self->closed && self->backlog.size() < kAcceptBacklog) {
        self->backlog.push_back(conn);
        queued = true;
      }
    }
    if (!queued) {
      tcp_abort(new_pcb);
      return ERR_ABRT;
    }
    conn->AttachLocked(new_pcb, *self->core);
    if (self->core->on_accepted) self->core->on_accepted(conn->Flow());
    self->signal.Notify();
    return ERR_OK;
  }
};

class TcpListener final : public Listener {
 public:
  TcpListener(std::shared_ptr<TcpListenerState> state, AcceptHookFactory accept_hook,
              ListenerCloseHook close_hook)
      : state_(std::move(state)),
        accept_hook_(std::move(accept_hook)),
        close_hook_(std::move(close_hook)) {}
  ~TcpListener() override { Close().IgnoreError(); }

  base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) override {
    std::optional<base::Result<std::unique_ptr<Conn>>> result;
    {
      base::DoneRegistration wake = WakeWhenDone(ctx, state_);
      base::MutexLock lock(state_->signal.mu);
      state_->signal.cv.Wait(lock, [&]() REQUIRES(state_->signal.mu) {
        return (result = TakeAcceptedLocked(*state_, ctx, accept_hook_)).has_value();
      });
    }
    return std::move(*result);
  }

  void AsyncAccept(const base::Context& ctx, AsyncHandler<std::unique_ptr<Conn>> handler) override {
    AsyncOp<std::unique_ptr<Conn>>::Start(
        state_, ctx,
        [state = state_, ctx,
         hook = accept_hook_]() -> std::optional<base::Result<std::unique_ptr<Conn>>> {
          base::MutexLock lock(state->signal.mu);
          return TakeAcceptedLocked(*state, ctx, hook);
        },
        std::move(handler));
  }

  base::Error Close() override {
    bool was_open = false;
    {
      CoreLock core;
      {
        base::MutexLock lock(state_->signal.mu);
        was_open = !state_->closed;
      }
      state_->ReleaseLocked();
    }
    if (close_hook_) close_hook_(state_->addr);
    return was_open ? base::Error() : ErrClosed;
  }

  base::AddrPort Addr() const override { return state_->addr; }

 private:
  // The next accepted connection, the listener's end or the context's; nullopt while none is
  // there.
  static std::optional<base::Result<std::unique_ptr<Conn>>> TakeAcceptedLocked(
      TcpListenerState& state, const base::Context& ctx, const AcceptHookFactory& accept_hook)
      REQUIRES(state.signal.mu) {
    using Accepted = base::Result<std::unique_ptr<Conn>>;
    if (state.closed) return Accepted(ErrClosed);
    if (state.backlog.empty()) {
      if (ctx.Done()) return Accepted(ctx.Err());
      return std::nullopt;
    }
    std::shared_ptr<TcpConnState> accepted = std::move(state.backlog.front());
    state.backlog.pop_front();
    auto conn = std::make_unique<TcpConn>(accepted);
    if (accept_hook) conn->SetCloseHook(accept_hook(accepted->local, accepted->remote));
    return Accepted(std::unique_ptr<Conn>(std::move(conn)));
  }

  const std::shared_ptr<TcpListenerState> state_;
  const AcceptHookFactory accept_hook_;
  const ListenerCloseHook close_hook_;
};

// A PCB of ours connecting from local to remote.
base::Result<std::shared_ptr<TcpConnState>> StartDial(CoreState& core, const base::Addr& local,
                                                      const base::AddrPort& remote) {
  auto state = std::make_shared<TcpConnState>();
  CoreLock lock;
  if (core.closed) return ErrClosed;
  tcp_pcb* pcb = tcp_new_ip_type(LwipTypeOf(remote.Addr()));
  if (pcb == nullptr) return LwipError(ERR_MEM);
  const ip_addr_t local_addr = ToLwipAddr(local);
  const err_t bound =
      core.BindEphemeral([&](std::uint16_t port) { return tcp_bind(pcb, &local_addr, port); });
  if (bound != ERR_OK) {
    tcp_abort(pcb);
    return LwipError(bound);
  }
  state->local = base::AddrPort(local, pcb->local_port);
  state->remote = remote;
  state->AttachLocked(pcb, core);
  const ip_addr_t remote_addr = ToLwipAddr(remote.Addr());
  const err_t err = tcp_connect(pcb, &remote_addr, remote.Port(), &OnConnected);
  if (err != ERR_OK) {
    state->ReleaseLocked(/*abort=*/true);
    return LwipError(err);
  }
  return state;
}

// The dial's outcome once it has one; nullopt while it connects. A failed dial lets go of its
// PCB. Takes signal.mu, then enters the core on failure.
std::optional<base::Result<std::unique_ptr<HookedConn>>> DialOutcome(
    const std::shared_ptr<TcpConnState>& state, const base::Context& ctx) {
  using Dialled = base::Result<std::unique_ptr<HookedConn>>;
  base::Error failure;
  {
    base::MutexLock lock(state->signal.mu);
    if (state->connected) return Dialled(std::make_unique<TcpConn>(state));
    if (state->closed) {
      failure = ErrClosed;
    } else if (state->failure) {
      failure = state->failure;
    } else if (ctx.Done()) {
      failure = ctx.Err();
    } else {
      return std::nullopt;
    }
  }
  CoreLock lock;
  state->ReleaseLocked(/*abort=*/true);
  return Dialled(failure);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTcp(CoreState& core, const base::AddrPort& local,
                                                  AcceptHookFactory accept_hook,
                                                  ListenerCloseHook close_hook) {
  auto state = std::make_shared<TcpListenerState>();
  {
    CoreLock lock;
    if (core.closed) return ErrClosed;
    tcp_pcb* pcb = tcp_new_ip_type(LwipTypeOf(local.Addr()));
    if (pcb == nullptr) return LwipError(ERR_MEM);
    const ip_addr_t addr = ToLwipAddr(local.Addr());
    const err_t bound =
        local.Port() != 0
            ? tcp_bind(pcb, &addr, local.Port())
            : core.BindEphemeral([&](std::uint16_t port) { return tcp_bind(pcb, &addr, port); });
    if (bound != ERR_OK) {
      tcp_abort(pcb);
      return LwipError(bound);
    }
    // Accepted connections answer through the netif of the listener's address, as bound
    // datagram sockets do: routed, a reply to a peer whose address is also one of ours (the
    // host sharing the node's address) would loop back inside lwIP and never leave.
    if (auto nif = core.netifs.find(local.Addr()); nif != core.netifs.end()) {
      tcp_bind_netif(pcb, nif->second.get());
    }
    err_t listen_err = ERR_OK;
    tcp_pcb* listen_pcb =
        tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &listen_err);
    if (listen_pcb == nullptr) {
      tcp_abort(pcb);
      return LwipError(listen_err);
    }
    state->addr = base::AddrPort(local.Addr(), listen_pcb->local_port);
    state->AttachLocked(listen_pcb, core);
  }
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(
      std::move(state), std::move(accept_hook), std::move(close_hook)));
}

base::Result<std::unique_ptr<HookedConn>> DialTcp(const base::Context& ctx, CoreState& core,
                                                  const base::Addr& local,
                                                  const base::AddrPort& remote) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<TcpConnState> state, StartDial(core, local, remote));
  base::DoneRegistration wake = WakeWhenDone(ctx, state);
  for (;;) {
    {
      base::MutexLock lock(state->signal.mu);
      state->signal.cv.Wait(lock, [&]() REQUIRES(state->signal.mu) {
        return state->connected || state->failure || state->closed || ctx.Done();
      });
    }
    if (auto outcome = DialOutcome(state, ctx)) return std::move(*outcome);
  }
}

void AsyncDialTcp(const base::Context& ctx, CoreState& core, const base::Addr& local,
                  const base::AddrPort& remote, AsyncHandler<std::unique_ptr<HookedConn>> handler) {
  base::Result<std::shared_ptr<TcpConnState>> started = StartDial(core, local, remote);
  if (!started.ok()) {
    return PostResult<std::unique_ptr<HookedConn>>(std::move(handler), started.error());
  }
  std::shared_ptr<TcpConnState> state = std::move(started).value();
  AsyncOp<std::unique_ptr<HookedConn>>::Start(
      state, ctx, [state, ctx] { return DialOutcome(state, ctx); }, std::move(handler));
}

}  // namespace cv::platstack
